#include <fcntl.h>
#include <sys/stat.h>

#include "klibc.h"
#include "owners.h"

int KLIBCFileTouch(const char *szPath) {
    if (!szPath) {
        KLOG_ERR("Bad parameters");
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    struct stat st;
    if (stat(szPath, &st) == 0 && S_ISREG(st.st_mode)) return 0;

    // Markers live under /tmp: never create through a link planted at the path.
    UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        KLOG_ERR("file exist: %s, errno=%m", szPath);
        return -1;
    }
    return 0;
}
