/*
 * Returns 1 when a volume root holds @brick entries on a cluster storage node. It returns 0 off
 * storage nodes, for kinds not examined, or when there are no entries, and a negative value on
 * errors.
 */
#include "owners.h"
#include "storage.h"

int VolumeIsUsedByGlusterfs(const char *szMountPoint) {
    if (!szMountPoint) {
        KLOG_ERR("Bad Parameter.");
        return -1;
    }
    const int storageNode = GlusterIsStorageNode();
    if (storageNode < 0) {
        KLOG_ERR("Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (storageNode == 0) return 0;
    VOL_ROOT_INFO root{};
    if (VolumePathParseRoot(szMountPoint, &root) != 0) return -1;
    // VOL_LOC_EUNIT roots are examined only on dual-head systems; USB, eSATA and cluster roots
    // never are.
    const bool blExamined = root.kind == VOL_LOC_INTERNAL ||
                            (root.kind == VOL_LOC_EUNIT && KLIBCConfSupportDualHead() == 1);
    if (!blExamined) return 0;
    SzListOwner bricks(KLIBCSzListAlloc(1024));
    if (!bricks) {
        KLOG_ERR("Failed to alloc list.");
        return -1;
    }
    const int count = KLIBCFileEnumDir(root.root, "@brick", bricks.addr(), 0);
    if (count > 0) return 1;
    return count;
}
