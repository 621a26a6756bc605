// Running commands for the update stages: fixed shell lines, and argument vectors
// for every command that carries a name from outside. Both go through the support
// library's runner; a signal death reads as 128 + signal, as the shell reports it.
#include "klibc.h"
#include "updater_exec.h"

namespace {

// 0 for a program that ended with status 0; else logs and gives -1.
int Judge(const char *szCmd, int exitStatus) {
    if (exitStatus == 0) return 0;
    KLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, exitStatus);
    return -1;
}

}  // namespace

int UPDTRunArgv(const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    KLIBProcCommand command;
    command.rgszArgv = rgszArgv;
    command.szStdout = szStdout;
    command.blAppend = blAppend;
    command.notExecutedStatus = 127;
    command.blSignalAsShell = true;
    return KLIBCProcCommandRun(command);
}

int UPDTRunShell(const char *szCmd) {
    if (!szCmd) return -1;
    const char *const rgszArgv[] = {"/bin/sh", "-c", szCmd, nullptr};
    return UPDTRunArgv(rgszArgv);
}

int UPDTExecute(const char *szCmd) {
    if (!szCmd) return -1;
    return Judge(szCmd, UPDTRunShell(szCmd));
}

int UPDTExecuteArgv(const char *szDisplay, const char *const rgszArgv[], const char *szStdout, bool blAppend) {
    if (!rgszArgv || !rgszArgv[0]) return -1;
    return Judge(szDisplay ? szDisplay : rgszArgv[0], UPDTRunArgv(rgszArgv, szStdout, blAppend));
}
