// Running commands for the update stages, and the root-partition mount.
#pragma once

// Exit status of a fixed shell line (0-255), -1 when it could not be run or died
// by a signal.
int UPDTRunShell(const char *szCmd);
// The same for a program run from an argument vector without a shell (for commands
// that carry names from outside). szStdout, when given, receives its standard output:
// created fresh without following a link, or appended to with blAppend.
int UPDTRunArgv(const char *const rgszArgv[], const char *szStdout = nullptr, bool blAppend = false);
// Runs a fixed command line through the shell: 0 when it ended with status 0, else
// logs and gives -1.
int UPDTExecute(const char *szCmd);
// The same from an argument vector; szDisplay is the command as logged.
int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout = nullptr,
                    bool blAppend = false);

#define UPDT_ROOT_MOUNT "/tmpRoot"

int UnmountPath(const char *szMountPoint);
// Mounts the system disk's root device at UPDT_ROOT_MOUNT: 0, or non-zero.
int MountRootPartition(const char *szDevice);
// Mounts the system disk's root device there; logs when it cannot.
bool MountSystemDiskRoot();

// Unmounts a mount point when it goes out of scope, so every way out of a step
// releases what it mounted. Never left to run in a forked child: children _exit.
class ScopedUnmount {
public:
    explicit ScopedUnmount(const char *szMountPoint) : szMountPoint_(szMountPoint) {}
    ScopedUnmount(const ScopedUnmount &) = delete;
    ScopedUnmount &operator=(const ScopedUnmount &) = delete;
    ~ScopedUnmount() {
        if (szMountPoint_) (void)UnmountPath(szMountPoint_);
    }

private:
    const char *szMountPoint_;
};
