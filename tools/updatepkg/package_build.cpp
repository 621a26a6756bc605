/*
 * Builds an update package from checked inputs: it first collects every problem with the options
 * and the output path, then makes a hidden directory beside the target, copies, tree-copies or
 * packs each input into it, and writes the VERSION file and then checksum.kelo from what was
 * written. Only when every step succeeded is the directory synced and renamed to the target, so a
 * package exists at its final path only when complete. An InterruptNoted object turns SIGINT,
 * SIGTERM and SIGHUP into a flag that the steps poll, and a PartialDir object removes the hidden
 * directory on any early return.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // The name the file has in the package, which is also the build option "--NAME".
    const char *name;
    // kRequired inputs must be given; kForFlashing ones must be given unless noFlashUpdate is set;
    // kOptional ones may be left out.
    enum Need { kOptional, kRequired, kForFlashing } need;  // kForFlashing: unless --noflashupdate
    // kDirectory inputs are copied as a tree; a kArchive input given as a directory is packed with
    // tar and xz, and one given as a file must already be xz; kFile inputs are copied.
    enum Kind { kFile, kDirectory, kArchive } kind;
};
using enum EntryRule::Need;
using enum EntryRule::Kind;
// The web UI's pre-check reads texts/LANG/strings before every update.
constexpr EntryRule kEntries[] = {
    {"updater", kRequired, kFile},          {"zImage", kForFlashing, kFile},
    {"rd.gz", kForFlashing, kFile},         {"grub_cksum.kelo", kForFlashing, kFile},
    {"vender", kOptional, kFile},           {"hda1.tgz", kOptional, kArchive},
    {"packages", kOptional, kDirectory},    {"indexdb.txz", kOptional, kArchive},
    {"kelohdpack_img.txz", kOptional, kArchive}, {"stage2", kOptional, kFile},
    {"grub.oldmodel", kOptional, kFile},    {"GRUB_VER", kOptional, kFile},
    {"grub.conf", kOptional, kFile},        {"updater_manutil", kOptional, kFile},
    {"uboot_do_upd.sh", kOptional, kFile},  {"sas_fw_upgrade_tool", kOptional, kFile},
    {"texts", kRequired, kDirectory},       {"kelo-update-status", kOptional, kFile},
    {"kelo-update-restore", kOptional, kFile},
};
// Package files that the appliance runs as programs.
constexpr const char *kPrograms[] = {"updater", "kelo-update-status", "kelo-update-restore", "updater_manutil",
                                     "uboot_do_upd.sh", "sas_fw_upgrade_tool"};

// Set by SIGINT, SIGTERM or SIGHUP: the build stops at its next step and removes what
// it made (the programs it runs get the terminal's signal themselves).
volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag, which is all a handler may safely do; the work of stopping happens where the
// flag is polled.
void NoteInterrupt([[maybe_unused]] int signal) { g_interrupted = 1; }

// Installs NoteInterrupt for the three signals for the object's lifetime and puts the earlier
// handlers back when it is destroyed, on success and failure alike.
class InterruptNoted {
public:
    InterruptNoted() {
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        // The previous action of each signal is kept in saved_ so that the destructor can restore
        // it.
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

// Runs a program and waits for it; an interrupt ends it at once rather than after a long
// compression.
bool RunInterruptible(const KLIBProcCommand &command) {
    // A negative pid means the program could not be started; nothing is waited for.
    const int pid = KLIBCProcCommandStart(command);
    if (pid < 0) return false;
    int status = 0;
    bool killed = false;
    for (;;) {
        // Polls with WNOHANG instead of blocking, so the interrupt flag is looked at about every
        // 20 ms while the program runs.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // EINTR, from a signal arriving during the wait, just repeats the loop; any other failure
        // gives up.
        if (done < 0 && errno != EINTR) return false;
        // SIGTERM is sent once; the loop keeps going until the ended child has been reaped.
        if (g_interrupted && !killed) killed = kill(pid, SIGTERM) == 0;
        // 20 * 1000 * 1000 ns is 20 ms between polls.
        const struct timespec pause = {0, 20L * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
    }
    // A program ended by the interrupt counts as failed even if it then exited with status 0.
    return !killed && KLIBCProcCommandStatus(command, status) == 0;
}

// Removes a half-built package unless it was finished.
class PartialDir {
public:
    explicit PartialDir(std::string path) : path_(std::move(path)) {}
    ~PartialDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            // Errors are ignored: this runs from a destructor on a failure path that has already
            // been reported.
            fs::remove_all(path_, ignored);
        }
    }
    PartialDir(const PartialDir &) = delete;
    PartialDir &operator=(const PartialDir &) = delete;
    const std::string &path() const { return path_; }
    // Called only once the package has been renamed into place; clearing the path stops the
    // destructor from deleting it.
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

// Says what takes long, when a terminal watches.
class Step {
public:
    // Prints "kelo-updatepkg: WHAT ..." without a newline; the destructor ends that line with the
    // elapsed time, such as " 12.3 s".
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

// The problem names the rule in both file and field, with a message like "--zImage PATH is not
// ...".
Problem InputProblem(const EntryRule &rule, const std::string &input, const std::string &fault) {
    return {"bad-input", rule.name, rule.name, std::string("--") + rule.name + " " + input + " " + fault};
}

// Modes are the package's own, whatever the inputs' modes and the umask: programs the
// appliance runs 0755, everything else 0644, directories 0755.
constexpr fs::perms kProgramMode = static_cast<fs::perms>(0755);
constexpr fs::perms kDataMode = static_cast<fs::perms>(0644);
constexpr fs::perms kDirectoryMode = static_cast<fs::perms>(0755);

bool SetMode(const std::string &path, fs::perms mode) {
    std::error_code error;
    // replace sets exactly the given bits regardless of the umask, and nofollow keeps a symbolic
    // link's target from being changed.
    fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, error);
    return !error;
}

// The xz stream is the same whatever this machine's xz defaults, environment or number
// of CPUs: a fixed preset, the multi-threaded encoder with blocks of 16 MiB (so that the
// appliance can unpack on all its cores) and no adjustment that changes the output.
bool CompressXz(const std::string &tarPath, const std::string &target) {
    (void)unsetenv("XZ_DEFAULTS");
    (void)unsetenv("XZ_OPT");
    // The option list is fixed: the environment variables unset above would otherwise add options,
    // and a fixed thread count and block size keep the stream the same from one machine to
    // another.
    const char *argv[] = {"/usr/bin/xz",     "--format=xz", "--check=crc64", "-6", "--threads=2",
                          "--block-size=16MiB", "--no-adjust", "--stdout", tarPath.c_str(), nullptr};
    KLIBProcCommand command;
    command.rgszArgv = argv;
    // The compressed stream is written to target through standard output (--stdout); the tar file
    // itself is removed by the caller.
    command.szStdout = target.c_str();
    return RunInterruptible(command);
}

// The first entry of a directory input that the archive could not take as it stands, or "".
std::string UnreadableEntry(const std::string &input) {
    std::error_code error;
    // The walk stops at the first iteration error, which is reported after the loop.
    for (auto it = fs::recursive_directory_iterator(input, error); !error && it != fs::end(it); it.increment(error)) {
        struct stat st {};
        // lstat, so a symbolic link is looked at as itself and not at what it points to.
        if (lstat(it->path().c_str(), &st) != 0) return it->path().string() + ": " + strerror(errno);
        // Only regular files and directories are opened; other kinds are left for tar to take as
        // they are.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        // Opening is the test of readability; O_NONBLOCK keeps the open from waiting.
        const int fd = open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return it->path().string() + " cannot be read: " + strerror(errno);
        close(fd);
    }
    return error ? input + ": " + error.message() : "";
}

bool PackArchive(const EntryRule &rule, const std::string &input, const std::string &target, bool showProgress,
                 std::vector<Problem> &problems) {
    const Step step(showProgress, std::string("packing ") + rule.name + " from " + input + " (tar + xz)");
    // Checked before tar runs, so the problem names the exact entry instead of a bare "cannot
    // pack".
    if (const std::string entry = UnreadableEntry(input); !entry.empty()) {
        problems.push_back(InputProblem(rule, input, "holds an entry the archive cannot take: " + entry));
        return false;
    }
    // Reproducible: members in name order, owned by root, dated at the epoch.
    const std::string tarPath = target + ".tar";
    // "-C INPUT" with "." gives members relative to the input directory, so the archive holds the
    // tree without this machine's path.
    const char *args[] = {"/bin/tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                          "--format=gnu", "-C", input.c_str(), "-cf", tarPath.c_str(), ".", nullptr};
    KLIBProcCommand tar;
    tar.rgszArgv = args;
    // xz runs only if tar succeeded.
    const bool packed = RunInterruptible(tar) && CompressXz(tarPath, target);
    (void)unlink(tarPath.c_str());
    if (packed && SetMode(target, kDataMode)) return true;
    problems.push_back({"pack-failed", rule.name, rule.name, std::string(rule.name) + ": cannot pack " + input});
    return false;
}

// Copies a directory input entry by entry. A symbolic link is refused: it would point to
// a path of this machine on the appliance.
bool CopyTree(const EntryRule &rule, const std::string &input, const std::string &target,
              std::vector<Problem> &problems) {
    // Stops at the first entry it cannot take; whatever was copied so far is left for the partial
    // directory's removal.
    std::error_code error;
    fs::create_directory(target, error);
    // A failure to set the mode becomes an error so that the walk below never starts.
    if (!error && !SetMode(target, kDirectoryMode)) error = std::make_error_code(std::errc::operation_not_permitted);
    // The iterator does not follow directory links, so a linked directory shows up as a link and
    // is refused below.
    for (auto it = fs::recursive_directory_iterator(input, error); !error && it != fs::end(it); it.increment(error)) {
        // For input "/src/texts" and entry "/src/texts/enu/strings", entry is "enu/strings", and
        // the copy goes to TARGET/enu/strings.
        const std::string entry = it->path().lexically_relative(input).string();
        const std::string copy = (fs::path(target) / entry).string();
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        std::string fault;
        if (fs::is_symlink(status)) {
            fault = "is a symbolic link (it would point to a path of this machine on the appliance)";
        } else if (fs::is_directory(status)) {
            // The walk visits a directory before its contents, so the parent of every copy already
            // exists when the copy is made.
            if (!fs::create_directory(copy, error) || !SetMode(copy, kDirectoryMode)) fault = "cannot be copied";
        } else if (!fs::is_regular_file(status)) {
            fault = "is not a regular file or directory";
        } else if (!fs::copy_file(it->path(), copy, error) || !SetMode(copy, kDataMode)) {
            fault = "cannot be copied";
        }
        if (!fault.empty() || error) {
            // An error from the file system replaces the fault text so the message carries its
            // reason.
            if (error) fault = "cannot be copied: " + error.message();
            std::string message = std::string("--") + rule.name;
            message += " " + input;
            message += ": " + entry;
            message += " " + fault;
            problems.push_back({"bad-input", rule.name, rule.name, message});
            return false;
        }
    }
    // This error can only come from the iterator, since errors inside the loop return early.
    if (error) problems.push_back(InputProblem(rule, input, "cannot be copied: " + error.message()));
    return !error;
}

// Why a file given for an archive is not one the appliance unpacks ("" when it is xz).
std::string ArchiveFault(const std::string &input) {
    // Checked first so that a gzip input gets its own message rather than just "not xz".
    if (IsGzip(input)) return "is gzip; the appliance unpacks xz";
    unsigned char magic[6] = {};
    const int fd = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A failed open or a short read leaves got below 6, and the input is then reported as not xz.
    const ssize_t got = fd < 0 ? -1 : read(fd, magic, sizeof(magic));
    if (fd >= 0) close(fd);
    static const unsigned char kXzMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    // The file must start with the six-byte header magic of the xz format.
    if (got != 6 || memcmp(magic, kXzMagic, sizeof(kXzMagic)) != 0) return "is not an xz archive";
    return "";
}

bool CopyInput(const EntryRule &rule, const std::string &input, const std::string &target, bool showProgress,
               std::vector<Problem> &problems) {
    std::error_code error;
    // The error is not checked: a path that does not exist is simply not a directory, and the file
    // checks below report it.
    const bool isDir = fs::is_directory(input, error);
    if (rule.kind == kDirectory || (rule.kind == kArchive && isDir)) {
        if (!isDir) {
            problems.push_back(InputProblem(rule, input, "is not a directory"));
            return false;
        }
        // An archive given as a directory is packed; a kDirectory input is copied entry by entry.
        if (rule.kind == kArchive) return PackArchive(rule, input, target, showProgress, problems);
        return CopyTree(rule, input, target, problems);
    }
    const bool program = IsPackageProgram(rule.name);
    std::string fault = InputFileFault(rule.name, input);
    // copy_file follows links, so any other file given as a link is copied from the file it points
    // to, but a program must be given as the file itself.
    if (fault.empty() && program && fs::is_symlink(fs::symlink_status(input, error))) {
        fault = "is a link; give the program itself";
    }
    if (fault.empty() && rule.kind == kArchive) fault = ArchiveFault(input);
    if (!fault.empty()) {
        problems.push_back(InputProblem(rule, input, fault));
        return false;
    }
    fs::copy_file(input, target, error);
    // Files the appliance runs as programs get 0755, all others 0644.
    if (!error && !SetMode(target, program ? kProgramMode : kDataMode)) {
        error = std::make_error_code(std::errc::operation_not_permitted);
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
    // syncfs flushes the whole file system that holds dir, not only this directory.
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}

bool WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the state check makes a failed flush count as a failed write.
    out.close();
    return static_cast<bool>(out) && SetMode(path, kDataMode);
}

// Writes KEY="VALUE" lines: first the given version keys in kVersionKeys order, skipping absent
// ones, then the sizes in the map's alphabetical key order, for example extractsize="123456".
bool WriteVersion(const PackageInputs &inputs, const std::map<std::string, long long> &sizes, const std::string &dir) {
    std::string text;
    for (const char *key : kVersionKeys) {
        const auto it = inputs.versionKeys.find(key);
        // The value goes between quotes unchanged; CheckInputs has already refused values that
        // VersionValueFault rejects.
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
        // Only top-level regular files are listed: directories such as texts and packages, links,
        // and checksum.kelo itself are not.
        if (!it->is_symlink() && it->is_regular_file() && it->path().filename() != "checksum.kelo") {
            names.push_back(it->path().filename());
        }
    }
    // A sorted order fixes both the line order and the order in which the seed's draws are used,
    // so the same inputs and seed give the same list.
    std::sort(names.begin(), names.end());
    // The working directory is changed because MakeChecksumLine reads files of the current
    // directory; the previous one is restored after the loop, on failure too.
    const fs::path previous = fs::current_path(error);
    if (!error) fs::current_path(dir, error);
    if (error) {
        problems.push_back({"io", "", "", "cannot list " + dir + ": " + error.message()});
        return false;
    }
    std::string list, problem;
    KELOChecksumTotals totals;
    // One random state for the whole list: each MakeChecksumLine call draws from it and advances
    // it for the next file.
    unsigned long long random = inputs.seed;
    for (const std::string &name : names) {
        std::string line;
        KELOChecksumEntry entry;
        if (!MakeChecksumLine(name, inputs.cksumProgram, &random, line, problem)) break;
        // Each line is parsed back, so a line the parser would not accept is caught here and the
        // totals come from what the parser reads.
        if (!KELOChecksumLineParse(line.c_str(), &entry)) {
            problem = "unexpected checksum line for " + name;
            problem += ": " + line;
            break;
        }
        KELOChecksumTotalsAdd(&totals, entry);
        list += line;
    }
    // Restored before any return, so a failure does not leave the process in the package
    // directory.
    fs::current_path(previous, error);
    if (!problem.empty()) {
        problems.push_back({"checksum-failed", "checksum.kelo", "", problem});
        return false;
    }
    // The trailer with the totals of all lines goes after the last line.
    char szTrailer[128];
    (void)KELOChecksumTrailerFormat(szTrailer, sizeof(szTrailer), totals);
    list += szTrailer;
    if (!WriteText(dir + "/checksum.kelo", list)) {
        problems.push_back({"io", "checksum.kelo", "", "cannot write checksum.kelo"});
        return false;
    }
    return true;
}

// Collects every problem at once rather than stopping at the first, so one run reports everything
// to correct.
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
        // A flashing file is needed only when noFlashUpdate is not set.
        const bool needed = rule.need == kRequired || (rule.need == kForFlashing && !inputs.noFlashUpdate);
        if (needed && !inputs.files.contains(rule.name)) {
            std::string why = rule.need == kForFlashing ? " (or --noflashupdate)" : "";
            // texts is required, so its message gives the reason in place of the flashing hint.
            if (std::string(rule.name) == "texts") why = " (the web UI's pre-check reads texts/enu/strings)";
            problems.push_back({"missing", rule.name, rule.name, std::string("--") + rule.name + " is needed" + why});
        }
    }
    for (const auto &[name, path] : inputs.files) {
        const std::string &given = name;  // clang 14 cannot capture a structured binding
        const auto known = [&given](const EntryRule &rule) { return given == rule.name; };
        // Any given name not in kEntries is refused as an unknown package file.
        if (std::none_of(std::begin(kEntries), std::end(kEntries), known)) {
            problems.push_back({"bad-input", name, name, "not a file of an update package: " + name});
        }
    }
}

// Every value must read back from the written VERSION exactly as given.
void CheckVersionReadsBack(const PackageInputs &inputs, const std::string &dir, std::vector<Problem> &problems) {
    UpdateVersion version{};
    int code = 0;
    // The whole file goes through the updater's own reader first; a refusal is reported with the
    // code that reader returned.
    if (ReadUpdateVersion(dir.c_str(), &version, &code) != 0) {
        problems.push_back({"version-refused", "VERSION", "", "the updater would refuse this VERSION with code " +
                                                                  std::to_string(code)});
        return;
    }
    const std::string path = dir + "/VERSION";
    for (const auto &[key, value] : inputs.versionKeys) {
        char szRead[256] = "";
        // Every given key is read back through the same key lookup; a missing value or any
        // difference in the text is a problem.
        if (KLIBCFileGetKeyValue(path.c_str(), key.c_str(), szRead, sizeof(szRead), 0) <= 0 || value != szRead) {
            problems.push_back({"version-value", "VERSION", key, "--" + key + " " + Quoted(value) +
                                                                     " would be read back as " + Quoted(szRead)});
        }
    }
}

// The parent directory of the package, where it is built and then moved into place.
bool ParentExists(const fs::path &out, std::vector<Problem> &problems) {
    std::error_code error;
    // The package is built beside its final path, so the parent must exist; nothing is created
    // here.
    if (fs::is_directory(out.parent_path(), error)) return true;
    problems.push_back({"bad-output", "", "", "the directory " + out.parent_path().string() + " does not exist"});
    return false;
}

}  // namespace

bool IsPackageProgram(const std::string &name) {
    // A linear search over kPrograms.
    return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
}

std::vector<std::string> PackageFileNames() {
    std::vector<std::string> names;
    // The names come in kEntries order.
    for (const EntryRule &rule : kEntries) names.emplace_back(rule.name);
    return names;
}

bool BuildPackage(const PackageInputs &inputs, const std::string &outDir, std::vector<Problem> &problems) {
    // Input problems are collected first, and those about the output path are added to them, so
    // both are reported together.
    CheckInputs(inputs, problems);
    std::error_code error;
    const fs::path out = fs::absolute(fs::path(outDir).lexically_normal(), error);
    // For "/tmp/pkg/", the normalised path has an empty filename, so the parent_path "/tmp/pkg" is
    // the target.
    const fs::path target = out.has_filename() ? out : out.parent_path();  // "out/" is "out"
    // symlink_status, so even a dangling link at the target counts as existing.
    if (fs::exists(fs::symlink_status(target, error))) {
        problems.push_back({"bad-output", "", "", outDir + " exists already"});
    }
    // Nothing has been created yet when this returns.
    if (!problems.empty() || !ParentExists(target, problems)) return false;

    const InterruptNoted noted;
    // The flag is cleared once the handlers are in place, so only signals from this build are
    // counted.
    g_interrupted = 0;
    // Hidden, beside the package: ".NAME.partial-XXXXXX".
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".partial-XXXXXX";
    // For target "/tmp/pkg" this gives "/tmp/.pkg.partial-XXXXXX", in the same directory, so the
    // final rename does not cross file systems.
    std::string templ = (target.parent_path() / hidden).string();
    if (!mkdtemp(templ.data())) {
        problems.push_back({"bad-output", "", "", "cannot create a directory in " + target.parent_path().string() +
                                                      ": " + strerror(errno)});
        return false;
    }
    PartialDir partial(templ);
    // mkdtemp creates the directory with mode 0700; the package's directories are 0755.
    chmod(partial.path().c_str(), 0755);
    const auto interrupted = [&problems] {
        if (g_interrupted) problems.push_back({"interrupted", "", "", "interrupted"});
        return g_interrupted != 0;
    };

    // Every given input is copied even after an earlier one failed, so all bad inputs are reported
    // in one run; only an interrupt skips the rest.
    for (const EntryRule &rule : kEntries) {
        const auto it = inputs.files.find(rule.name);
        if (it != inputs.files.end() && !interrupted()) {
            (void)CopyInput(rule, it->second, partial.path() + "/" + rule.name, inputs.showProgress, problems);
        }
    }
    // An empty noflashupdate file marks the package as one that does not flash.
    if (inputs.noFlashUpdate && !WriteText(partial.path() + "/noflashupdate", "")) {
        problems.push_back({"io", "noflashupdate", "", "cannot write noflashupdate"});
    }
    if (problems.empty() && inputs.files.contains("texts")) {
        // Runs only when everything else was copied; problems is empty here, so the assignment
        // loses nothing.
        problems = TextsProblems(partial.path(), "--texts " + inputs.files.at("texts") + ":");
    }
    if (!problems.empty() || interrupted()) return false;

    // The sizes come from the contents before VERSION and checksum.kelo are written.
    const auto sizes = ExtractSizes(partial.path(), problems);
    if (!problems.empty()) return false;
    if (!WriteVersion(inputs, sizes, partial.path())) {
        problems.push_back({"io", "VERSION", "", "cannot write VERSION"});
        return false;
    }
    CheckVersionReadsBack(inputs, partial.path(), problems);
    if (!problems.empty() || interrupted()) return false;
    {
        // The block ends the progress line as soon as checksumming is done.
        const Step step(inputs.showProgress, "checksumming the package's files");
        if (!WriteChecksumList(partial.path(), inputs, problems)) return false;
    }
    // Whoever finds the package in place may use it: its files are on disk first.
    if (interrupted()) return false;
    // Syncing before the rename puts the contents on disk first, and syncing the parent afterwards
    // does the same for the rename itself.
    if (!SyncFileSystemOf(partial.path()) || rename(partial.path().c_str(), target.c_str()) != 0 ||
        !SyncFileSystemOf(target.parent_path().string())) {
        problems.push_back({"io", "", "", "cannot move the package into place at " + outDir + ": " + strerror(errno)});
        return false;
    }
    // From here on the destructor leaves the package in place.
    partial.Keep();
    return true;
}
