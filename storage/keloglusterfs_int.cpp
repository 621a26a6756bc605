/*
 * Reads this node's cluster role and id from a key-value file. GlusterConfGet is the base reader,
 * and the other getters build on it, gating on the join flag in /etc/keloinfo.conf; GlusterRoleHas
 * tests role bits. Negative results are errors passed up, and 0 means absent, out of range or not
 * joined.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "storage.h"

namespace {

constexpr const char *kGlusterConf = "/var/packages/Pormand/etc/kelogluster.conf";

bool HasJoined() { return KLIBCFileCheckKeyValue("/etc/keloinfo.conf", "join_kos_cms", "yes") == 1; }

}  // namespace

int GlusterConfGet(const char *szKey, char *szBuf, int cbBuf) {
    if (!szKey) {
        KLOG_ERR("Bad Parameter");
        return -1;
    }
    struct stat st {};
    // A missing or non-regular file is not an error: the 0 returned reads as no value.
    if (stat(kGlusterConf, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (szBuf && cbBuf > 0) memset(szBuf, 0, static_cast<size_t>(cbBuf));
    return KLIBCFileGetKeyValue(kGlusterConf, szKey, szBuf, cbBuf, 0);
}

int GlusterRoleGet() {
    char szRole[8];
    const int result = GlusterConfGet("role", szRole, sizeof(szRole));
    if (result <= 0) return result;
    const int role = static_cast<int>(strtol(szRole, nullptr, 10));
    // Only 1 to 15 counts as a role: "5" gives 5, while "16", or text that strtol reads as 0,
    // gives 0.
    return role >= 1 && role <= 15 ? role : 0;
}

int GlusterNodeRoleGet() {
    if (!HasJoined()) return 0;
    char szId[64];
    // The id only has to be present; its value is discarded.
    const int result = GlusterConfGet("gluster_id", szId, sizeof(szId));
    if (result <= 0) return result;
    return GlusterRoleGet();
}

int GlusterIdGet(char *szBuf, int cbBuf) {
    if (!HasJoined()) return 0;
    const int role = GlusterRoleGet();
    if (role <= 0) return role;
    if (!szBuf || cbBuf < 64) {
        KLOG_ERR("Bad Parameter");
        return -1;
    }
    return GlusterConfGet("gluster_id", szBuf, cbBuf);
}

int GlusterRoleHas(int mask) {
    const int role = GlusterNodeRoleGet();
    if (role <= 0) return role;
    return (role & mask) ? 1 : 0;
}

int GlusterIsStorageNode() { return GlusterRoleHas(1); }
