/*
 * Helpers for tests: each TempDir makes a unique directory under the system temp path and deletes
 * it with all its content when destroyed. The file helpers read and write whole files in binary
 * mode, check existence without following links, and split text into lines.
 */
#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "updater-test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's buffer; a failure throws, so no TempDir
    // exists without its directory.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored, so the destructor never throws, even if a test removed the directory
    // itself.
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Errors are not reported; a path that cannot be opened simply leaves nothing written.
    out << content;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each line feed. A trailing line feed adds no empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
