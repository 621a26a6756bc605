/*
 * Answers from whichever marker exists, without reading the configuration. Otherwise it reads the
 * key and creates the marker matching the answer, so later calls skip the read.
 */
#include <unistd.h>

#include "conf_marker_fact.h"
#include "klibc.h"

int KLIBIConfMarkerFact(const char *szYesMarker, const char *szNoMarker, const char *szConfPath, const char *szKey,
                        const char **pszUntouched) {
    *pszUntouched = nullptr;
    if (access(szYesMarker, F_OK) == 0) return 1;
    if (access(szNoMarker, F_OK) == 0) return 0;

    int answer = KLIBCFileCheckKeyValue(szConfPath, szKey, "yes");
    const char *szMarker = answer ? szYesMarker : szNoMarker;
    if (KLIBCFileTouch(szMarker) != 0) *pszUntouched = szMarker;
    return answer;
}
