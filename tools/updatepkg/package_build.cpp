#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "klibc.h"
#include "package.h"
#include "kelo_boot.h"
#include "updater_version.h"

namespace fs = std::filesystem;

namespace {

// Files that a package may hold, by their name there. Archives may be given as a
// directory, which is packed as tar + xz.
struct EntryRule {
    const char *name;
    bool required;
    enum Kind { kFile, kDirectory, kArchive } kind;
};
constexpr EntryRule kEntries[] = {
    {"updater", true, EntryRule::kFile},          {"zImage", true, EntryRule::kFile},
    {"rd.gz", true, EntryRule::kFile},            {"grub_cksum.kelo", true, EntryRule::kFile},
    {"vender", false, EntryRule::kFile},          {"hda1.tgz", false, EntryRule::kArchive},
    {"packages", false, EntryRule::kDirectory},   {"indexdb.txz", false, EntryRule::kArchive},
    {"kelohdpack_img.txz", false, EntryRule::kArchive}, {"stage2", false, EntryRule::kFile},
    {"grub.oldmodel", false, EntryRule::kFile},   {"GRUB_VER", false, EntryRule::kFile},
    {"grub.conf", false, EntryRule::kFile},       {"updater_manutil", false, EntryRule::kFile},
    {"uboot_do_upd.sh", false, EntryRule::kFile}, {"sas_fw_upgrade_tool", false, EntryRule::kFile},
    {"texts", false, EntryRule::kDirectory},
};
constexpr const char *kRequiredVersionKeys[] = {"unique", "majorversion", "minorversion", "buildphase",
                                                "buildnumber"};

// Removes a half-built package unless it was finished.
class PartialDir {
public:
    explicit PartialDir(std::string path) : path_(std::move(path)) {}
    ~PartialDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const std::string &path() const { return path_; }
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

bool IsReadableFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char byte;
    const bool readable = read(fd, &byte, 1) >= 0;
    close(fd);
    return readable;
}

bool CopyInput(const EntryRule &rule, const std::string &input, const std::string &target, std::string &problem) {
    const bool isDir = fs::is_directory(input);
    if (rule.kind == EntryRule::kDirectory || (rule.kind == EntryRule::kArchive && isDir)) {
        if (!isDir) {
            problem = std::string(rule.name) + ": " + input + " is not a directory";
            return false;
        }
        if (rule.kind == EntryRule::kArchive) {
            // Blocks of 16 MiB, so that the appliance can unpack on all its cores.
            (void)setenv("XZ_OPT", "-T0 --block-size=16MiB", 1);
            // Reproducible: members in name order, owned by root, dated at the epoch.
            const char *args[] = {"--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                                  "--format=gnu", "-C", input.c_str(), "-cJf", target.c_str(), ".", nullptr};
            if (KLIBCProcExecv("/bin/tar", 0, args) != 0) {
                problem = std::string(rule.name) + ": cannot pack " + input;
                return false;
            }
            return true;
        }
        std::error_code error;
        fs::copy(input, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) problem = std::string(rule.name) + ": cannot copy " + input + ": " + error.message();
        return !error;
    }
    if (!IsReadableFile(input)) {
        problem = std::string(rule.name) + ": cannot read " + input;
        return false;
    }
    std::error_code error;
    fs::copy_file(input, target, error);
    if (!error) fs::permissions(target, fs::status(input).permissions(), error);
    if (error) problem = std::string(rule.name) + ": cannot copy " + input + ": " + error.message();
    return !error;
}

bool SyncFileSystemOf(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}

bool WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

bool WriteVersion(const PackageInputs &inputs, const std::map<std::string, long long> &sizes, const std::string &dir) {
    std::string text;
    for (const char *key : kVersionKeys) {
        const auto it = inputs.versionKeys.find(key);
        if (it != inputs.versionKeys.end()) text += std::string(key) + "=\"" + it->second + "\"\n";
    }
    for (const auto &[key, kib] : sizes) text += key + "=\"" + std::to_string(kib) + "\"\n";
    return WriteText(dir + "/VERSION", text);
}

const char *VersionRefusal(int code) {
    switch (code) {
        case UPDT_ERR_UPDATE_UNIQUE: return "the platform identity (unique) is missing";
        case UPDT_ERR_UPDATE_VERSION:
            return "the version keys are missing or invalid (build number 0 or major version 0)";
        default: return "the VERSION file cannot be read";
    }
}

// Lists every regular file of the package's top directory, with totals.
bool WriteChecksumList(const std::string &dir, const PackageInputs &inputs, std::string &problem) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::end(it); it.increment(error)) {
        if (!it->is_symlink() && it->is_regular_file() && it->path().filename() != "checksum.kelo") {
            names.push_back(it->path().filename());
        }
    }
    std::sort(names.begin(), names.end());
    const fs::path previous = fs::current_path(error);
    if (!error) fs::current_path(dir, error);
    if (error) {
        problem = "cannot list " + dir + ": " + error.message();
        return false;
    }
    std::string list;
    KELOChecksumTotals totals;
    unsigned long long random = inputs.seed;
    bool ok = true;
    for (const std::string &name : names) {
        std::string line;
        KELOChecksumEntry entry;
        if (!MakeChecksumLine(name, inputs.cksumProgram, &random, line, problem)) {
            ok = false;
            break;
        }
        if (!KELOChecksumLineParse(line.c_str(), &entry)) {
            problem = "unexpected checksum line for " + name + ": " + line;
            ok = false;
            break;
        }
        KELOChecksumTotalsAdd(&totals, entry);
        list += line;
    }
    fs::current_path(previous, error);
    if (!ok) return false;
    char szTrailer[128];
    (void)KELOChecksumTrailerFormat(szTrailer, sizeof(szTrailer), totals);
    list += szTrailer;
    if (!WriteText(dir + "/checksum.kelo", list)) {
        problem = "cannot write checksum.kelo";
        return false;
    }
    return true;
}

}  // namespace

bool BuildPackage(const PackageInputs &inputs, const std::string &outDir, std::vector<std::string> &problems) {
    for (const char *key : kRequiredVersionKeys) {
        if (!inputs.versionKeys.count(key)) problems.push_back(std::string("version key missing: ") + key);
    }
    for (const EntryRule &rule : kEntries) {
        if (rule.required && !inputs.files.count(rule.name)) problems.push_back(std::string("missing: ") + rule.name);
    }
    for (const auto &[name, path] : inputs.files) {
        const std::string &given = name;  // clang 14 cannot capture a structured binding
        const auto known = [&given](const EntryRule &rule) { return given == rule.name; };
        if (std::none_of(std::begin(kEntries), std::end(kEntries), known)) {
            problems.push_back("not a file of an update package: " + name);
        }
    }
    std::error_code error;
    if (fs::exists(fs::symlink_status(outDir, error))) problems.push_back(outDir + " exists already");
    if (!problems.empty()) return false;

    const fs::path out = fs::absolute(outDir);
    std::string templ = (out.parent_path() / ("." + out.filename().string() + ".partial-XXXXXX")).string();
    if (!mkdtemp(templ.data())) {
        problems.push_back("cannot create a directory next to " + outDir + ": " + strerror(errno));
        return false;
    }
    PartialDir partial(templ);
    chmod(partial.path().c_str(), 0755);

    for (const EntryRule &rule : kEntries) {
        const auto it = inputs.files.find(rule.name);
        std::string problem;
        if (it != inputs.files.end() && !CopyInput(rule, it->second, partial.path() + "/" + rule.name, problem)) {
            problems.push_back(problem);
        }
    }
    if (inputs.noFlashUpdate && !WriteText(partial.path() + "/noflashupdate", "")) {
        problems.push_back("cannot write noflashupdate");
    }
    if (!problems.empty()) return false;

    const auto sizes = ExtractSizes(partial.path(), problems);
    if (!problems.empty()) return false;
    if (!WriteVersion(inputs, sizes, partial.path())) {
        problems.push_back("cannot write VERSION");
        return false;
    }
    UpdateVersion version{};
    int code = 0;
    if (ReadUpdateVersion(partial.path().c_str(), &version, &code) != 0) {
        problems.push_back(std::string("the updater would refuse this VERSION (") + std::to_string(code) +
                           "): " + VersionRefusal(code));
        return false;
    }
    std::string problem;
    if (!WriteChecksumList(partial.path(), inputs, problem)) {
        problems.push_back(problem);
        return false;
    }
    // Whoever finds the package in place may use it: its files are on disk first.
    if (!SyncFileSystemOf(partial.path()) || rename(partial.path().c_str(), out.c_str()) != 0 ||
        !SyncFileSystemOf(out.parent_path().string())) {
        problems.push_back("cannot move the package into place at " + outDir);
        return false;
    }
    partial.Keep();
    return true;
}
