#include <strings.h>

#include "klibc.h"

int KLIBCConfSupportFlag(const char *szKey) {
    if (!szKey) return 0;
    // Five bytes: a longer value than "yes" does not fit and counts as no.
    char szValue[5] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/keloinfo.conf", szKey, szValue, sizeof(szValue), 0) < 0) return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
