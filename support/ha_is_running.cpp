#include "klibc.h"

int KLIBCHaIsRunning() {
    if (KLIBCFileIsRegular("/tmp/.ha.running")) return 1;
    if (KLIBCFileIsRegular("/tmp/.ha.not.running")) return 0;
    // The yes marker belongs to the cluster software; only the no answer is cached here.
    if (KLIBCFileCheckKeyValue("/etc.defaults/keloinfo.conf", "support_ha", "yes") &&
        KLIBCFileCheckKeyValue("/etc/keloinfo.conf", "runha", "yes")) {
        return 1;
    }
    (void)KLIBCFileTouch("/tmp/.ha.not.running");
    return 0;
}

int KLIBCHaIsRoleActive() {
    return KLIBCHaIsRunning() && KLIBCFileIsRegular("/tmp/ha_role_active") ? 1 : 0;
}
