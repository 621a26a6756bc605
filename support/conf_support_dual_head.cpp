/*
 * Keeps the answer in a static, so after the first call even the markers are not checked again; -1
 * means not yet known.
 */
#include "conf_marker_fact.h"
#include "klibc.h"

int KLIBCConfSupportDualHead() {
    static int cached = -1;
    if (cached != -1) return cached;

    const char *szUntouched;
    cached = KLIBIConfMarkerFact("/tmp/.dualhead", "/tmp/.not.dualhead", "/etc.defaults/keloinfo.conf",
                                 "support_dual_head", &szUntouched);
    if (szUntouched) KLOG_ERR("Failed to touch '%s'", szUntouched);
    return cached;
}
