// Execute-and-wait with an argument list: thin callers of KLIBCProcCommandRun.
#include <cstdarg>
#include <cstdlib>

#include "klibc.h"
#include "owners.h"

int KLIBCProcExecv(const char *szPath, int flags, const char *const *rgszArgs) {
    if (!szPath) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    // Counts the arguments; a null rgszArgs means none.
    size_t count = 0;
    while (rgszArgs && rgszArgs[count]) ++count;

    // The vector is built before the fork: the child only executes.
    MallocPtr<char *> argv(static_cast<char **>(calloc(count + 2, sizeof(char *))));
    if (!argv) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
    // Slot 0 holds the program path, and calloc leaves the last slot null to end the vector: two
    // arguments make four slots.
    argv.get()[0] = const_cast<char *>(szPath);
    for (size_t i = 0; i < count; ++i) argv.get()[i + 1] = const_cast<char *>(rgszArgs[i]);

    KLIBProcCommand command;
    command.rgszArgv = argv.get();
    command.flags = flags;
    // No output redirection or signal mapping is set, so a death by signal gives -1.
    return KLIBCProcCommandRun(command);
}

int KLIBCProcExecl(const char *szPath, int flags, const char *szArg, ...) {
    constexpr size_t kMaxArgs = 256;
    // Up to 256 arguments plus the closing null fit; a 257th fails with 0x0D00 before anything
    // runs.
    const char *rgszArgs[kMaxArgs + 1];
    size_t count = 0;
    va_list args;
    va_start(args, szArg);
    for (const char *sz = szArg; sz; sz = va_arg(args, const char *)) {
        if (count == kMaxArgs) {
            va_end(args);
            return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
        }
        rgszArgs[count++] = sz;
    }
    va_end(args);
    rgszArgs[count] = nullptr;
    return KLIBCProcExecv(szPath, flags, rgszArgs);
}

int KLIBCProcRun(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                 const char *szArg4) {
    // The list ends at the first null argument, even if later ones are set; the child gets the run
    // preparations, including / as its working directory.
    return KLIBCProcExecl(szPath, KLIB_PROC_FLAGS_RUN, szArg1, szArg2, szArg3, szArg4, nullptr);
}
