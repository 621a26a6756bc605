/*
 * Forks, and the child gets /dev/null on stdin, stdout and stderr. Returns the pid: 0 in the
 * child, -1 on failure.
 */
#include <unistd.h>

#include "klibc.h"
#include "proc_internal.h"

int KLIBCProcForkCloseIo() {
    pid_t pid = fork();
    if (pid < 0) {
        KLOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        KLIBIProcNullOnto(0);
        KLIBIProcNullOnto(1);
        KLIBIProcNullOnto(2);
    }
    return pid;
}
