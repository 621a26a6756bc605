/*
 * Checks a built update package directory and gathers every problem it finds instead of stopping
 * at the first. CheckPackage runs the stages in a fixed order: VERSION values and declared extract
 * sizes, boot images and the updater program, the texts files, symbolic links that leave the
 * package, and last the checksum list. The checksum list is checked from inside the package
 * directory so that entry names resolve there, and the previous working directory is then
 * restored. Every stage appends Problem records (code, file, key, message) to one shared vector.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "klibc.h"
#include "package.h"
#include "kelo_boot.h"
#include "updater_version.h"

namespace fs = std::filesystem;

namespace {

// Boot images that must exist unless the package holds a noflashupdate entry (see CheckFiles).
constexpr const char *kRequiredImages[] = {"zImage", "rd.gz", "grub_cksum.kelo"};
constexpr const char *kVersionFile = "VERSION";

// Base 10 from the leading digits, 0 for text without digits (as the updater reads numbers).
long long ToNumber(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

// Attributes a problem to the VERSION file, with the key in the field slot and the file name
// leading the message, e.g. "VERSION: majorversion is missing".
Problem VersionProblem(const char *code, const std::string &field, const std::string &message) {
    return {code, kVersionFile, field, std::string(kVersionFile) + ": " + message};
}

// The keys of the file, with how often each occurs (the updater reads the first).
std::map<std::string, int> KeyCounts(const std::string &path) {
    std::map<std::string, int> counts;
    // A file that cannot be opened yields no keys, because the first getline fails.
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const size_t equals = line.find('=');
        // The '=' is looked up before the tests, so a comment such as "#a=b" is still skipped
        // along with empty lines and lines without '='.
        if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        // Blanks and tabs are trimmed at both ends, so " a =1" and "a=1" count as one key; a key
        // made only of blanks becomes empty.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        ++counts[key];
    }
    return counts;
}

// Each value as the updater reads it must be sound; returns false when VERSION is missing.
bool CheckVersionValues(const std::string &path, std::vector<Problem> &problems) {
    struct stat st {};
    // lstat is used instead of stat, so a symbolic link named VERSION is reported as not regular
    // and is not followed.
    if (lstat(path.c_str(), &st) != 0) {
        // ENOENT reads as plain "missing"; any other failure reports the system's error text.
        problems.push_back(VersionProblem("missing", "", errno == ENOENT ? "missing" : strerror(errno)));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problems.push_back(VersionProblem("not-regular", "", "is not a regular file"));
        return false;
    }
    // Counts come from a separate pass because the key reader below returns only one occurrence of
    // each key.
    const auto counts = KeyCounts(path);
    for (const auto &[key, count] : counts) {
        if (count > 1) {
            problems.push_back(VersionProblem("version-duplicate", key, key + " appears " + std::to_string(count) +
                                                                            " times (the updater reads the first)"));
        }
    }
    // The extract-size keys are checked here as values, and later in CheckVersion against the
    // measured contents.
    std::vector<std::string> keys(std::begin(kVersionKeys), std::end(kVersionKeys));
    keys.insert(keys.end(), std::begin(kSizeKeys), std::end(kSizeKeys));
    for (const std::string &key : keys) {
        char szValue[256] = "";
        // A result of 0 or less means no value was read; counts then separates a key that is
        // absent from one that is present but not read back.
        const int found = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), szValue, sizeof(szValue), 0);
        if (found <= 0 && !counts.contains(key)) {
            // An optional key that is absent is not a problem.
            if (IsRequiredVersionKey(key)) problems.push_back(VersionProblem("version-key-missing", key, key + " is missing"));
            continue;
        }
        if (found <= 0) {
            problems.push_back(VersionProblem("version-value", key, key + " has no value the updater can read"));
        } else if (const std::string fault = VersionValueFault(key, szValue); !fault.empty()) {
            std::string said = key;
            said += " " + Quoted(szValue);
            said += " " + fault;
            problems.push_back(VersionProblem("version-value", key, said));
        }
    }
    // True once VERSION is a regular file, even after value problems, so that CheckVersion still
    // asks the updater's own reader.
    return true;
}

void CheckVersion(const std::string &dir, std::vector<Problem> &problems) {
    // The count taken before the value checks lets the refusal below be reported only when no
    // earlier rule explained it.
    const size_t before = problems.size();
    if (!CheckVersionValues(dir + "/" + kVersionFile, problems)) return;
    UpdateVersion version{};
    int code = 0;
    // A non-zero result means the updater's reader would refuse the package; its reason comes back
    // in code.
    if (ReadUpdateVersion(dir.c_str(), &version, &code) != 0) {
        if (problems.size() == before) {  // what the updater refuses, when no rule above said why
            problems.push_back(VersionProblem("version-refused", "", "the updater refuses it with code " +
                                                                         std::to_string(code)));
        }
        return;
    }
    // Sizes measured from the archives and the packages directory, in KiB; ExtractSizes may add
    // problems of its own, such as an archive that is not xz.
    const auto sizes = ExtractSizes(dir, problems);
    const std::map<std::string, long long> declared = {
        {"extractsize", version.extractsize},
        {"packageextractsize", version.packageextractsize},
        {"indexdbextractsize", version.indexdbextractsize},
        {"kelohdpackimgextractsize", version.kelohdpackimgextractsize}};
    for (const auto &[key, kib] : declared) {
        // A key missing from the measured sizes counts as 0 KiB, so any non-zero declaration for
        // it is reported.
        const long long actual = sizes.contains(key) ? sizes.at(key) : 0;
        // Equality must be exact: declaring 1000 when the contents need 1001 KiB is reported.
        if (actual != kib) {
            problems.push_back(VersionProblem("extract-size", key, key + " is " + std::to_string(kib) +
                                                                       " KiB, the contents need " +
                                                                       std::to_string(actual) + " KiB"));
        }
    }
}

void CheckFiles(const std::string &dir, std::vector<Problem> &problems) {
    // A noflashupdate entry of any kind, even a dangling link, lifts the need for boot images;
    // images that are present are still checked.
    const bool flash = !fs::exists(fs::symlink_status(dir + "/noflashupdate"));
    for (const char *image : kRequiredImages) {
        // symlink_status does not follow links, so a link to an image counts as not regular.
        const fs::file_status status = fs::symlink_status(dir + "/" + image);
        if (!fs::exists(status)) {
            if (flash) problems.push_back({"missing", image, "", std::string("missing boot image: ") + image});
        } else if (!fs::is_regular_file(status)) {
            problems.push_back({"not-regular", image, "", std::string(image) + " is not a regular file"});
        }
    }
    const std::string updater = dir + "/updater";
    if (!fs::exists(fs::symlink_status(updater))) {
        problems.push_back({"missing", "updater", "", "missing: updater"});
    } else if (!fs::is_regular_file(fs::symlink_status(updater)) || !IsX86_64Elf(updater)) {
        problems.push_back({"not-elf-x86-64", "updater", "", "updater is not an x86-64 ELF executable (the appliance's)"});
    } else if ((fs::symlink_status(updater).permissions() & fs::perms::owner_exec) == fs::perms::none) {
        problems.push_back({"not-executable", "updater", "",
                            "updater is not executable: the appliance cannot run it (status 126)"});
    }
}

// A list problem names the entry's file, or checksum.kelo itself when no name is given.
Problem ListProblem(const char *code, const std::string &name, const std::string &message) {
    return {code, name.empty() ? "checksum.kelo" : name, "", "checksum.kelo: " + message};
}

// What the appliance's verifier compares for an entry: its checksum program's words for
// a regular file, fixed words for the kinds of file it never reads.
bool ProgramWords(const std::string &name, const struct stat &st, const std::string &cksumProgram,
                  std::string &checksum, std::string &size) {
    // FIFOs and devices get "0" for both words and are never opened, so checking them cannot
    // block.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        checksum = "0", size = "0";
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link's size word is its lstat size, the length of its target path; the target itself
        // is never read.
        checksum = "0", size = std::to_string(st.st_size);
        return true;
    }
    std::string line;
    char szChecksum[16], szSize[16];
    // Any other non-regular kind, such as a socket, fails; a regular file goes through the
    // checksum program, and its output line is split into checksum and size words.
    if (!S_ISREG(st.st_mode) || !ChecksumProgramLine(name, cksumProgram, line) ||
        !KELOChecksumProgramWords(line.c_str(), szChecksum, szSize)) {
        return false;
    }
    checksum = szChecksum, size = szSize;
    return true;
}

// One entry line: the file must still be as the line describes it. Examined with lstat
// first: nothing that could block (a FIFO, a device, a link to one) is ever opened.
void CheckEntry(const KELOChecksumEntry &entry, const std::string &cksumProgram, std::vector<Problem> &problems) {
    // Entry names are relative and resolve in the working directory that CheckPackage moved into.
    const std::string name = entry.szName;
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) {
        problems.push_back(ListProblem("missing", name, name + " is listed but missing"));
        return;
    }
    // Directories get their own message before the checksum program is tried.
    if (S_ISDIR(st.st_mode)) {
        problems.push_back(ListProblem("not-regular", name, name + " is a directory; the checksum program refuses it"));
        return;
    }
    std::string checksum, size;
    if (!ProgramWords(name, st, cksumProgram, checksum, size)) {
        problems.push_back(ListProblem("checksum-failed", name, "cannot checksum " + name));
        return;
    }
    // Both words compare as text, so "0123" and "123" differ.
    if (checksum != entry.szChecksum || size != entry.szSize) {
        problems.push_back(ListProblem("checksum-mismatch", name, name + " does not match its checksum or size"));
        return;
    }
    // The stored position already holds the offset plus the size (see MakeChecksumLine), and
    // FileSample is given it unchanged.
    int64_t offset = ToNumber(entry.szPosition), sampled = 0, sum = 0;
    // The sample must reproduce the stored sum, and the sampled length must equal the listed size.
    if (FileSample(name.c_str(), &offset, &sampled, &sum) != 0 || sum != ToNumber(entry.szSum) ||
        sampled != ToNumber(entry.szSize)) {
        problems.push_back(ListProblem("sample-mismatch", name, name + " does not match its sample"));
    }
}

void CheckList(const std::string &dir, const std::string &cksumProgram, std::vector<Problem> &problems) {
    // Opened relative to dir, which CheckPackage passes as ".".
    std::ifstream list(dir + "/checksum.kelo");
    if (!list) {
        problems.push_back(ListProblem("missing", "", "missing"));
        return;
    }
    std::set<std::string> listed;
    KELOChecksumTotals totals;
    // Lines are numbered from 1 and every line read is counted, so messages point at the right
    // line of the file.
    int number = 0;
    for (std::string line; std::getline(list, line);) {
        ++number;
        // A '#' line is taken as the trailer, and its totals must equal the sums over the entry
        // lines parsed before it.
        if (!line.empty() && line[0] == '#') {
            KELOChecksumTotals trailer;
            if (!KELOChecksumTrailerParse(line.c_str(), &trailer) || trailer.sizes != totals.sizes ||
                trailer.positions != totals.positions || trailer.sums != totals.sums) {
                problems.push_back(ListProblem("list-trailer", "", "wrong trailer: " + line));
            }
            break;  // the trailer, when there is one, ends the list
        }
        KELOChecksumEntry entry;
        if (!KELOChecksumLineParse(line.c_str(), &entry)) {
            problems.push_back(ListProblem("list-malformed", "", "line " + std::to_string(number) + " is malformed: " +
                                                                     line));
            // A malformed line is neither checked nor added to the totals, so a trailer that
            // counted it may then mismatch.
            continue;
        }
        listed.insert(entry.szName);
        CheckEntry(entry, cksumProgram, problems);
        // Totals grow even for entries that failed their checks, because the trailer covers every
        // parsed line.
        KELOChecksumTotalsAdd(&totals, entry);
    }
    // listed is a set, so duplicate entry lines count once.
    if (listed.empty()) problems.push_back(ListProblem("list-empty", "", "no entry lines"));
    std::error_code error;
    // A directory that cannot be read ends the scan quietly. Only the top level is scanned.
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::end(it); it.increment(error)) {
        const std::string name = it->path().filename();
        // is_regular_file follows links, so the is_symlink test keeps links to files from needing
        // a line.
        if (it->is_regular_file() && !it->is_symlink() && name != "checksum.kelo" && !listed.contains(name)) {
            problems.push_back(ListProblem("unlisted", name, "no line for " + name));
        }
    }
}

}  // namespace

std::vector<Problem> CheckPackage(const std::string &dir, const std::string &cksumProgram) {
    std::vector<Problem> problems;
    // A path that is not a directory returns only this one problem.
    if (!fs::is_directory(dir)) return {{"missing", "", "", dir + " is not a directory"}};
    CheckVersion(dir, problems);
    CheckFiles(dir, problems);
    for (Problem &problem : TextsProblems(dir, "")) problems.push_back(std::move(problem));
    for (Problem &problem : LinksLeavingPackage(dir)) problems.push_back(std::move(problem));
    std::error_code error;
    // The working directory is saved, then changed only for the checksum list.
    const fs::path previous = fs::current_path(error);
    fs::current_path(dir, error);
    // If entering fails, the problems gathered so far are dropped and only the io problem is
    // returned.
    if (error) return {{"io", "", "", "cannot enter " + dir}};
    // "." because the process now stands in the package directory.
    CheckList(".", cksumProgram, problems);
    fs::current_path(previous, error);
    return problems;
}
