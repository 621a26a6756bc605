// A yes-or-no fact cached in marker files under /tmp, which every later
// process reads before the configuration.
#pragma once

// The yes marker wins, then the no marker; otherwise the key is tested in the
// configuration file and the matching marker is created. When that creation
// fails, *pszUntouched names the marker (else null) so the caller can log it.
int KLIBIConfMarkerFact(const char *szYesMarker, const char *szNoMarker, const char *szConfPath, const char *szKey,
                        const char **pszUntouched);
