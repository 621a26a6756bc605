#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "package.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kRequiredImages[] = {"zImage", "rd.gz", "grub_cksum.kelo"};

// Base 10 from the leading digits, 0 for text without digits (as the updater reads numbers).
long long ToNumber(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

std::vector<std::string> Fields(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

void CheckVersion(const std::string &dir, std::vector<std::string> &problems) {
    UpdateVersion version{};
    int code = 0;
    if (ReadUpdateVersion(dir.c_str(), &version, &code) != 0) {
        problems.push_back("VERSION: the updater refuses it with code " + std::to_string(code));
        return;
    }
    const auto sizes = ExtractSizes(dir, problems);
    const std::map<std::string, long long> declared = {
        {"extractsize", version.extractsize},
        {"packageextractsize", version.packageextractsize},
        {"indexdbextractsize", version.indexdbextractsize},
        {"kelohdpackimgextractsize", version.kelohdpackimgextractsize}};
    for (const auto &[key, kib] : declared) {
        const long long actual = sizes.count(key) ? sizes.at(key) : 0;
        if (actual != kib) {
            problems.push_back("VERSION: " + key + " is " + std::to_string(kib) + " KiB, the contents need " +
                               std::to_string(actual) + " KiB");
        }
    }
}

// One entry line: the file must still be as the line describes it.
void CheckEntry(const std::vector<std::string> &fields, std::vector<std::string> &problems) {
    const std::string &name = fields[2];
    std::string programLine;
    if (!ChecksumProgramLine(name, programLine)) {
        problems.push_back("checksum.kelo: cannot checksum " + name);
        return;
    }
    const auto actual = Fields(programLine);
    if (actual.size() < 2 || actual[0] != fields[0] || actual[1] != fields[1]) {
        problems.push_back("checksum.kelo: " + name + " does not match its checksum or size");
        return;
    }
    int64_t offset = ToNumber(fields[3]), size = 0, sum = 0;
    if (FileSample(name.c_str(), &offset, &size, &sum) != 0 || sum != ToNumber(fields[4]) ||
        size != ToNumber(fields[1])) {
        problems.push_back("checksum.kelo: " + name + " does not match its sample");
    }
}

void CheckList(const std::string &dir, std::vector<std::string> &problems) {
    std::ifstream list(dir + "/checksum.kelo");
    if (!list) {
        problems.push_back("checksum.kelo: missing");
        return;
    }
    std::set<std::string> listed;
    long long totals[3] = {0, 0, 0};
    bool trailer = false;
    for (std::string line; std::getline(list, line);) {
        const auto fields = Fields(line);
        if (!line.empty() && line[0] == '#') {
            const std::string rest = line.substr(1);
            const auto words = Fields(rest);
            if (words.size() != 4 || words[0] != "Kelocksum" || ToNumber(words[1]) != totals[0] ||
                ToNumber(words[2]) != totals[1] || ToNumber(words[3]) != totals[2]) {
                problems.push_back("checksum.kelo: wrong trailer: " + line);
            }
            trailer = true;
            break;
        }
        if (fields.size() < 5 || fields[0].size() > 15 || fields[1].size() > 15 || fields[2].size() > 255) {
            problems.push_back("checksum.kelo: malformed line: " + line);
            continue;
        }
        listed.insert(fields[2]);
        CheckEntry(fields, problems);
        totals[0] += ToNumber(fields[1]);
        totals[1] += ToNumber(fields[3]);
        totals[2] += ToNumber(fields[4]);
    }
    if (listed.empty()) problems.push_back("checksum.kelo: no entry lines");
    (void)trailer;  // optional
    std::error_code error;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::end(it); it.increment(error)) {
        const std::string name = it->path().filename();
        if (it->is_regular_file() && name != "checksum.kelo" && !listed.count(name)) {
            problems.push_back("checksum.kelo: no line for " + name);
        }
    }
}

}  // namespace

std::vector<std::string> CheckPackage(const std::string &dir) {
    std::vector<std::string> problems;
    if (!fs::is_directory(dir)) return {dir + " is not a directory"};
    CheckVersion(dir, problems);
    const bool flash = !fs::exists(dir + "/noflashupdate");
    for (const char *image : kRequiredImages) {
        if (flash && !fs::exists(dir + "/" + image)) problems.push_back(std::string("missing boot image: ") + image);
    }
    std::error_code error;
    const fs::path previous = fs::current_path(error);
    fs::current_path(dir, error);
    if (error) return {"cannot enter " + dir};
    CheckList(".", problems);
    fs::current_path(previous, error);
    return problems;
}
