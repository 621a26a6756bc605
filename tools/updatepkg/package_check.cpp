#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstring>

#include "package.h"
#include "kelo_boot.h"
#include "updater_version.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kRequiredImages[] = {"zImage", "rd.gz", "grub_cksum.kelo"};

// Base 10 from the leading digits, 0 for text without digits (as the updater reads numbers).
long long ToNumber(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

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
void CheckEntry(const KELOChecksumEntry &entry, const std::string &cksumProgram, std::vector<std::string> &problems) {
    const std::string name = entry.szName;
    std::string programLine;
    if (!ChecksumProgramLine(name, cksumProgram, programLine)) {
        problems.push_back("checksum.kelo: cannot checksum " + name);
        return;
    }
    char szChecksum[16], szSize[16];
    if (!KELOChecksumProgramWords(programLine.c_str(), szChecksum, szSize) ||
        strcmp(szChecksum, entry.szChecksum) != 0 || strcmp(szSize, entry.szSize) != 0) {
        problems.push_back("checksum.kelo: " + name + " does not match its checksum or size");
        return;
    }
    int64_t offset = ToNumber(entry.szPosition), size = 0, sum = 0;
    if (FileSample(name.c_str(), &offset, &size, &sum) != 0 || sum != ToNumber(entry.szSum) ||
        size != ToNumber(entry.szSize)) {
        problems.push_back("checksum.kelo: " + name + " does not match its sample");
    }
}

void CheckList(const std::string &dir, const std::string &cksumProgram, std::vector<std::string> &problems) {
    std::ifstream list(dir + "/checksum.kelo");
    if (!list) {
        problems.push_back("checksum.kelo: missing");
        return;
    }
    std::set<std::string> listed;
    KELOChecksumTotals totals;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line[0] == '#') {
            KELOChecksumTotals trailer;
            if (!KELOChecksumTrailerParse(line.c_str(), &trailer) || trailer.sizes != totals.sizes ||
                trailer.positions != totals.positions || trailer.sums != totals.sums) {
                problems.push_back("checksum.kelo: wrong trailer: " + line);
            }
            break;  // the trailer, when there is one, ends the list
        }
        KELOChecksumEntry entry;
        if (!KELOChecksumLineParse(line.c_str(), &entry)) {
            problems.push_back("checksum.kelo: malformed line: " + line);
            continue;
        }
        listed.insert(entry.szName);
        CheckEntry(entry, cksumProgram, problems);
        KELOChecksumTotalsAdd(&totals, entry);
    }
    if (listed.empty()) problems.push_back("checksum.kelo: no entry lines");
    std::error_code error;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::end(it); it.increment(error)) {
        const std::string name = it->path().filename();
        if (it->is_regular_file() && name != "checksum.kelo" && !listed.count(name)) {
            problems.push_back("checksum.kelo: no line for " + name);
        }
    }
}

}  // namespace

std::vector<std::string> CheckPackage(const std::string &dir, const std::string &cksumProgram) {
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
    CheckList(".", cksumProgram, problems);
    fs::current_path(previous, error);
    return problems;
}
