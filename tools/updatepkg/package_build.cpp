#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
    {"texts", false, EntryRule::kDirectory},      {"kelo-update-status", false, EntryRule::kFile},
    {"kelo-update-restore", false, EntryRule::kFile},
};

// Set by SIGINT, SIGTERM or SIGHUP: the build stops at its next step and removes what
// it made (the programs it runs get the terminal's signal themselves).
volatile sig_atomic_t g_interrupted = 0;

void NoteInterrupt([[maybe_unused]] int signal) { g_interrupted = 1; }

class InterruptNoted {
public:
    InterruptNoted() {
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i) (void)sigaction(kSignals[i], &action, &saved_[i]);
    }
    ~InterruptNoted() {
        for (int i = 0; i < 3; ++i) (void)sigaction(kSignals[i], &saved_[i], nullptr);
    }
    InterruptNoted(const InterruptNoted &) = delete;
    InterruptNoted &operator=(const InterruptNoted &) = delete;

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[3] {};
};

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
    PartialDir(const PartialDir &) = delete;
    PartialDir &operator=(const PartialDir &) = delete;
    const std::string &path() const { return path_; }
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

// Says what takes long, when a terminal watches.
class Step {
public:
    Step(bool show, const std::string &what) : show_(show), start_(std::chrono::steady_clock::now()) {
        if (show_) (void)fprintf(stderr, "kelo-updatepkg: %s ...", what.c_str());
    }
    ~Step() {
        if (!show_) return;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        (void)fprintf(stderr, " %.1f s\n", took.count());
    }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

private:
    bool show_;
    std::chrono::steady_clock::time_point start_;
};

Problem InputProblem(const EntryRule &rule, const std::string &input, const std::string &fault) {
    return {"bad-input", rule.name, rule.name, std::string("--") + rule.name + " " + input + " " + fault};
}

bool PackArchive(const EntryRule &rule, const std::string &input, const std::string &target, bool showProgress,
                 std::vector<Problem> &problems) {
    const Step step(showProgress, std::string("packing ") + rule.name + " from " + input + " (tar + xz)");
    // Blocks of 16 MiB, so that the appliance can unpack on all its cores.
    (void)setenv("XZ_OPT", "-T0 --block-size=16MiB", 1);
    // Reproducible: members in name order, owned by root, dated at the epoch.
    const char *args[] = {"--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                          "--format=gnu", "-C", input.c_str(), "-cJf", target.c_str(), ".", nullptr};
    if (KLIBCProcExecv("/bin/tar", 0, args) == 0) return true;
    problems.push_back({"pack-failed", rule.name, rule.name, std::string(rule.name) + ": cannot pack " + input});
    return false;
}

bool CopyInput(const EntryRule &rule, const std::string &input, const std::string &target, bool showProgress,
               std::vector<Problem> &problems) {
    std::error_code error;
    const bool isDir = fs::is_directory(input, error);
    if (rule.kind == EntryRule::kDirectory || (rule.kind == EntryRule::kArchive && isDir)) {
        if (!isDir) {
            problems.push_back(InputProblem(rule, input, "is not a directory"));
            return false;
        }
        if (rule.kind == EntryRule::kArchive) return PackArchive(rule, input, target, showProgress, problems);
        fs::copy(input, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    } else if (const std::string fault = InputFileFault(rule.name, input); !fault.empty()) {
        problems.push_back(InputProblem(rule, input, fault));
        return false;
    } else {
        fs::copy_file(input, target, error);
        if (!error) fs::permissions(target, fs::status(input).permissions(), error);
    }
    if (error) {
        problems.push_back({"copy-failed", rule.name, rule.name,
                            std::string(rule.name) + ": cannot copy " + input + ": " + error.message()});
    }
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

// Lists every regular file of the package's top directory, with totals.
bool WriteChecksumList(const std::string &dir, const PackageInputs &inputs, std::vector<Problem> &problems) {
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
        problems.push_back({"io", "", "", "cannot list " + dir + ": " + error.message()});
        return false;
    }
    std::string list, problem;
    KELOChecksumTotals totals;
    unsigned long long random = inputs.seed;
    for (const std::string &name : names) {
        std::string line;
        KELOChecksumEntry entry;
        if (!MakeChecksumLine(name, inputs.cksumProgram, &random, line, problem)) break;
        if (!KELOChecksumLineParse(line.c_str(), &entry)) {
            problem = "unexpected checksum line for " + name;
            problem += ": " + line;
            break;
        }
        KELOChecksumTotalsAdd(&totals, entry);
        list += line;
    }
    fs::current_path(previous, error);
    if (!problem.empty()) {
        problems.push_back({"checksum-failed", "checksum.kelo", "", problem});
        return false;
    }
    char szTrailer[128];
    (void)KELOChecksumTrailerFormat(szTrailer, sizeof(szTrailer), totals);
    list += szTrailer;
    if (!WriteText(dir + "/checksum.kelo", list)) {
        problems.push_back({"io", "checksum.kelo", "", "cannot write checksum.kelo"});
        return false;
    }
    return true;
}

void CheckInputs(const PackageInputs &inputs, std::vector<Problem> &problems) {
    for (const char *key : kVersionKeys) {
        const auto it = inputs.versionKeys.find(key);
        if (it == inputs.versionKeys.end()) {
            if (IsRequiredVersionKey(key)) {
                problems.push_back({"version-key-missing", "VERSION", key, std::string("--") + key + " is needed"});
            }
        } else if (const std::string fault = VersionValueFault(key, it->second); !fault.empty()) {
            problems.push_back({"version-value", "VERSION", key, "--" + std::string(key) + " " + Quoted(it->second) +
                                                                     " " + fault});
        }
    }
    for (const EntryRule &rule : kEntries) {
        if (rule.required && !inputs.files.contains(rule.name)) {
            problems.push_back({"missing", rule.name, rule.name, std::string("--") + rule.name + " is needed"});
        }
    }
    for (const auto &[name, path] : inputs.files) {
        const std::string &given = name;  // clang 14 cannot capture a structured binding
        const auto known = [&given](const EntryRule &rule) { return given == rule.name; };
        if (std::none_of(std::begin(kEntries), std::end(kEntries), known)) {
            problems.push_back({"bad-input", name, name, "not a file of an update package: " + name});
        }
    }
}

// Every value must read back from the written VERSION exactly as given.
void CheckVersionReadsBack(const PackageInputs &inputs, const std::string &dir, std::vector<Problem> &problems) {
    UpdateVersion version{};
    int code = 0;
    if (ReadUpdateVersion(dir.c_str(), &version, &code) != 0) {
        problems.push_back({"version-refused", "VERSION", "", "the updater would refuse this VERSION with code " +
                                                                  std::to_string(code)});
        return;
    }
    const std::string path = dir + "/VERSION";
    for (const auto &[key, value] : inputs.versionKeys) {
        char szRead[256] = "";
        if (KLIBCFileGetKeyValue(path.c_str(), key.c_str(), szRead, sizeof(szRead), 0) <= 0 || value != szRead) {
            problems.push_back({"version-value", "VERSION", key, "--" + key + " " + Quoted(value) +
                                                                     " would be read back as " + Quoted(szRead)});
        }
    }
}

// The parent directory of the package, where it is built and then moved into place.
bool ParentExists(const fs::path &out, std::vector<Problem> &problems) {
    std::error_code error;
    if (fs::is_directory(out.parent_path(), error)) return true;
    problems.push_back({"bad-output", "", "", "the directory " + out.parent_path().string() + " does not exist"});
    return false;
}

}  // namespace

std::vector<std::string> PackageFileNames() {
    std::vector<std::string> names;
    for (const EntryRule &rule : kEntries) names.emplace_back(rule.name);
    return names;
}

bool BuildPackage(const PackageInputs &inputs, const std::string &outDir, std::vector<Problem> &problems) {
    CheckInputs(inputs, problems);
    std::error_code error;
    const fs::path out = fs::absolute(fs::path(outDir).lexically_normal(), error);
    const fs::path target = out.has_filename() ? out : out.parent_path();  // "out/" is "out"
    if (fs::exists(fs::symlink_status(target, error))) {
        problems.push_back({"bad-output", "", "", outDir + " exists already"});
    }
    if (!problems.empty() || !ParentExists(target, problems)) return false;

    const InterruptNoted noted;
    g_interrupted = 0;
    // Hidden, beside the package: ".NAME.partial-XXXXXX".
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".partial-XXXXXX";
    std::string templ = (target.parent_path() / hidden).string();
    if (!mkdtemp(templ.data())) {
        problems.push_back({"bad-output", "", "", "cannot create a directory in " + target.parent_path().string() +
                                                      ": " + strerror(errno)});
        return false;
    }
    PartialDir partial(templ);
    chmod(partial.path().c_str(), 0755);
    const auto interrupted = [&problems] {
        if (g_interrupted) problems.push_back({"interrupted", "", "", "interrupted"});
        return g_interrupted != 0;
    };

    for (const EntryRule &rule : kEntries) {
        const auto it = inputs.files.find(rule.name);
        if (it != inputs.files.end() && !interrupted()) {
            (void)CopyInput(rule, it->second, partial.path() + "/" + rule.name, inputs.showProgress, problems);
        }
    }
    if (inputs.noFlashUpdate && !WriteText(partial.path() + "/noflashupdate", "")) {
        problems.push_back({"io", "noflashupdate", "", "cannot write noflashupdate"});
    }
    if (!problems.empty() || interrupted()) return false;

    const auto sizes = ExtractSizes(partial.path(), problems);
    if (!problems.empty()) return false;
    if (!WriteVersion(inputs, sizes, partial.path())) {
        problems.push_back({"io", "VERSION", "", "cannot write VERSION"});
        return false;
    }
    CheckVersionReadsBack(inputs, partial.path(), problems);
    if (!problems.empty() || interrupted()) return false;
    {
        const Step step(inputs.showProgress, "checksumming the package's files");
        if (!WriteChecksumList(partial.path(), inputs, problems)) return false;
    }
    // Whoever finds the package in place may use it: its files are on disk first.
    if (interrupted()) return false;
    if (!SyncFileSystemOf(partial.path()) || rename(partial.path().c_str(), target.c_str()) != 0 ||
        !SyncFileSystemOf(target.parent_path().string())) {
        problems.push_back({"io", "", "", "cannot move the package into place at " + outDir + ": " + strerror(errno)});
        return false;
    }
    partial.Keep();
    return true;
}
