/*
 * Reads the supportraid flag once per process and returns the stored answer afterwards.
 */
#include "klibc.h"

int KLIBCConfSupportRaid() {
    static bool blKnown = false;
    static int answer = 0;
    if (!blKnown) {
        answer = KLIBCConfSupportFlag("supportraid");
        blKnown = true;
    }
    return answer;
}
