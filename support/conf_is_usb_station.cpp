/*
 * Reads the usbstation flag once per process and returns the stored answer afterwards.
 */
#include "klibc.h"

int KLIBCConfIsUsbStation() {
    static bool blKnown = false;
    static int answer = 0;
    if (!blKnown) {
        answer = KLIBCConfSupportFlag("usbstation");
        blKnown = true;
    }
    return answer;
}
