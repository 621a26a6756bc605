/*
 * Keeps no cache in the process: every call checks the markers again, and checks the configuration
 * when neither marker exists.
 */
#include "conf_marker_fact.h"
#include "klibc.h"

int KLIBCConfSystemDRRunning() {
    const char *szUntouched;
    int answer = KLIBIConfMarkerFact("/tmp/.systemdr.running", "/tmp/.systemdr.not.running", "/etc/keloinfo.conf",
                                     "runsystemdr", &szUntouched);
    if (szUntouched) KLOG_ERR("Failed to touch '%s'", szUntouched);
    return answer;
}
