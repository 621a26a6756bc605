// Mounted file systems and the volume table, on mounts made inside the appliance.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixed_path_support.h"
#include "storage.h"
#include "updater_checks.h"
#include "updater_exec.h"
#include "updater_settings.h"

namespace {

// Describes one tmpfs mount that SetUp makes and TearDown removes; flags go straight to mount(2),
// so MS_RDONLY makes the file system read-only.
struct TestMount {
    const char *point;
    unsigned long flags;
};
// The four mount points every Storage test expects to exist; /volume2 is the only read-only one,
// which the access-filter and volume-table cases depend on.
const TestMount kMounts[] = {
    {"/volume1", 0}, {"/volume2", MS_RDONLY}, {"/volume3", 0}, {"/volumeUSB1/usbshare", 0},
};

class Storage : public testing::Test {
protected:
    void SetUp() override {
        for (const TestMount &m : kMounts) {
            ASSERT_EQ(system((std::string("mkdir -p ") + m.point).c_str()), 0);
            // size=1m gives each file system exactly 1 MiB, the total and available size that
            // InfoOfMountPoints and InternalVolumeRule expect; an ASSERT here ends SetUp at the
            // first failing point.
            ASSERT_EQ(mount("tmpfs", m.point, "tmpfs", m.flags, "size=1m"), 0) << m.point;
        }
    }
    void TearDown() override {
        // Failures of umount are ignored, so a point that is already unmounted does not make
        // teardown fail.
        for (const TestMount &m : kMounts) umount(m.point);
        // Removes any volume table a test wrote, so the next test starts without one.
        RemovePath(VOLTAB_PATH);
    }

    // Copies the nItem strings of an SzList in index order into a vector, so a whole list can be
    // compared with one EXPECT_EQ.
    static std::vector<std::string> Items(const SzList *pList) {
        std::vector<std::string> items;
        for (int i = 0; i < pList->nItem; ++i) items.push_back(KLIBCSzListGet(pList, i));
        return items;
    }
};

TEST_F(Storage, PathEnumByPrefixAndAccess) {
    struct Case {
        FS_PATH_FILTER filter;
        std::vector<std::string> expected;
    };
    // An FS_ACCESS_RW mask keeps only the writable mounts, FS_ACCESS_RO only /volume2, and a zero
    // mask keeps all four; the prefix "/volumeUSB" matches only the USB share. Each expected list
    // also fixes the order FSPathEnum must return.
    const Case cases[] = {
        {{"/volume", FS_ACCESS_RW}, {"/volume1", "/volume3", "/volumeUSB1/usbshare"}},
        {{"/volume", FS_ACCESS_RO}, {"/volume2"}},
        {{"/volume", 0}, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare"}},
        {{"/volumeUSB", FS_ACCESS_RW}, {"/volumeUSB1/usbshare"}},
    };
    for (const Case &c : cases) {
        SzList *pList = KLIBCSzListAlloc(1024);
        ASSERT_EQ(FSPathEnum(&c.filter, &pList), 0);
        EXPECT_EQ(Items(pList), c.expected) << c.filter.prefix << " " << c.filter.accessMask;
        KLIBCSzListFree(pList);
    }
}

TEST_F(Storage, InfoOfMountPoints) {
    FS_INFO *pInfo = nullptr;
    // A return of 1 means the path is a mount point, and a record is handed back that must be
    // released with FSInfoFree.
    ASSERT_EQ(FSInfoGet("/volume2", &pInfo), 1);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->device, "tmpfs");
    EXPECT_EQ(pInfo->access, FS_ACCESS_RO);
    EXPECT_EQ(pInfo->fsType, 1);  // tmpfs counts with the ext2 family
    EXPECT_EQ(pInfo->totalBytes, 1024u * 1024u);
    FSInfoFree(pInfo);

    // A directory below a mount point is not itself mounted.
    ASSERT_EQ(system("mkdir -p /volume1/share"), 0);
    // Presets the output to a non-null value, so the next check proves FSInfoGet writes null for a
    // path that is not mounted.
    pInfo = reinterpret_cast<FS_INFO *>(1);
    EXPECT_EQ(FSInfoGet("/volume1/share", &pInfo), 0);
    EXPECT_EQ(pInfo, nullptr);
    EXPECT_EQ(FSGetFSAvailSize("/volume1"), 1024u * 1024u);
    // A path that does not exist reports zero available bytes rather than failing.
    EXPECT_EQ(FSGetFSAvailSize("/no/such/path"), 0u);
}

TEST_F(Storage, VolumeTableRowsAndInfo) {
    // Only five of the seven rows should surface: the five-column row and the loc-moon row are
    // dropped. /volume4 is listed but not mounted, which shows how an unmounted volume is
    // reported.
    WriteFile(VOLTAB_PATH,
              "/dev/vg3 /volume3 normal none loc-internal cnr-internal\n"
              "/dev/vg1 /volume1 crashed none loc-internal cnr-internal\n"
              "/dev/vg9 /volume9 normal none loc-internal\n"                  // five columns
              "/dev/vg8 /volume8 normal none loc-moon cnr-internal\n"         // unknown location
              "/dev/vg2 /volume2 normal building loc-internal cnr-cross\n"
              "/dev/vg4 /volume4 normal none loc-internal cnr-internal\n"     // not mounted
              "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-eunit\n");
    // The expected rows come back sorted by location and then by number, not in file order.
    // Internal volumes 1 to 4 come first, then USB volume 1. The unmounted /volume4 reports fsType
    // -1 and is not writable.
    VOL_INFO *pList = VolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_USB, 0);
    struct Expected {
        int number, kind, mounted, writable, fsType;
        const char *device;
    };
    const Expected expected[] = {
        {1, VOL_LOC_INTERNAL, 1, 0, 1, "/dev/vg1"},  // crashed: never writable
        {2, VOL_LOC_INTERNAL, 1, 0, 1, "/dev/vg2"},  // read-only mount
        {3, VOL_LOC_INTERNAL, 1, 1, 1, "/dev/vg3"},
        {4, VOL_LOC_INTERNAL, 0, 0, -1, "/dev/vg4"},
        {1, VOL_LOC_USB, 1, 1, 1, "/dev/sdq1"},
    };
    const VOL_INFO *pInfo = pList;
    for (const Expected &e : expected) {
        ASSERT_NE(pInfo, nullptr);
        SCOPED_TRACE(pInfo->path);
        EXPECT_EQ(pInfo->number, e.number);
        EXPECT_EQ(pInfo->kind, e.kind);
        EXPECT_EQ(pInfo->mounted, e.mounted);
        EXPECT_EQ(pInfo->writable, e.writable);
        EXPECT_EQ(pInfo->fsType, e.fsType);
        EXPECT_STREQ(pInfo->device, e.device);
        pInfo = pInfo->next;
    }
    // The list must end after the five expected rows, so the dropped rows add nothing.
    EXPECT_EQ(pInfo, nullptr);
    VolumeInfoListFree(pList);

    // The table reader keeps rows in reverse file order; the filter drops other locations.
    int mask = VOL_LOC_USB;
    // A filter pairs a callback with its argument; here the location mask keeps only USB rows.
    const VOLTAB_FILTER filter = {VolumeLocationFilter, &mask};
    VOLTAB_ENTRY *pRows = nullptr;
    // Only the loc-usb row passes the filter, so a single row comes back with a null next pointer.
    ASSERT_EQ(VolumeTableEnum(&pRows, &filter), 0);
    ASSERT_NE(pRows, nullptr);
    EXPECT_STREQ(pRows->mountPoint, "/volumeUSB1/usbshare");
    EXPECT_EQ(pRows->container, 4);
    EXPECT_EQ(pRows->next, nullptr);
    VolumeTableFree(pRows);
}

TEST_F(Storage, NoVolumeTable) {
    RemovePath(VOLTAB_PATH);
    EXPECT_EQ(VolumeMountVolAllEnum(0, 0, 0), nullptr);
    // Presets the output to a non-null value, so the check can show that a missing table returns
    // success without writing it.
    VOLTAB_ENTRY *pRows = reinterpret_cast<VOLTAB_ENTRY *>(1);
    int mask = VOL_LOC_INTERNAL;
    const VOLTAB_FILTER filter = {VolumeLocationFilter, &mask};
    EXPECT_EQ(VolumeTableEnum(&pRows, &filter), 0);
    EXPECT_EQ(pRows, reinterpret_cast<VOLTAB_ENTRY *>(1));  // left alone
}

TEST_F(Storage, InternalVolumeRule) {
    // 1 MiB volumes: /volume1 and /volume3 are internal and writable, the USB share does not count.
    bool blListed = false;
    // With two writable internal 1 MiB volumes, the limit falls between 1023 and 1024. blListed is
    // set once the volumes have been looked at.
    EXPECT_TRUE(CheckInternalVolumeSpace("CheckPackageSize", 1023, &blListed));
    EXPECT_TRUE(blListed);
    EXPECT_FALSE(CheckInternalVolumeSpace("CheckPackageSize", 1024, &blListed));
    for (const char *point : {"/volume1", "/volume3"}) umount(point);
    // Once the writable internal volumes are unmounted, no internal volume is left to hold the
    // package. The check then passes even for a huge size, because the USB share does not count.
    EXPECT_TRUE(CheckInternalVolumeSpace("CheckPackageSize", 1 << 30, &blListed));  // only external volumes
    // Remounts the two points, so that TearDown and later tests find all four mounts; the return
    // values are not checked.
    for (const char *point : {"/volume1", "/volume3"}) mount("tmpfs", point, "tmpfs", 0, "size=1m");
}

TEST(PartitionLine, Fields) {
    struct Case {
        const char *line;
        long sectors;
        unsigned long start, id;
    };
    const Case cases[] = {
        {"/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n", 4980480, 2048, 0xfd},
        {"/dev/sda1\t2048   4982527\t4980480 83 Linux\n", 4980480, 2048, 0x83},
        {"/dev/sda1 2048 4982527 4980480 fd\n", -1, 0, 0},  // nothing after the id
        {"/dev/sda1 2048 4982527\n", -1, 0, 0},
        // Only numbers count: a header line or a field with anything else is no partition.
        {"Device Start End Sectors Id System\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 4980480k fd Linux\n", -1, 0, 0},
        {"/dev/sda1 -2048 4982527 4980480 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 4980480 0xfd Linux\n", -1, 0, 0},
        {"/dev/sda1 2048 4982527 99999999999999999999 fd Linux\n", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // RCPartitionConfigs(1, "/dev/sda", ...) reads the line from this file. Each case
        // overwrites it before the call.
        WriteFile("/.kelosim/config/partitions/sda1", c.line);
        unsigned long start = 0, id = 0;
        // The result is the fourth field (the sector count), start gets the second field, and id
        // gets the fifth read as hexadecimal. For example, "fd" gives 0xfd, so the first line
        // yields 4980480, 2048 and 0xfd. Rejected lines return -1 and leave both outputs at 0.
        EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &id), c.sectors);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(id, c.id);
    }
    RemovePath("/.kelosim/config/partitions/sda7");
    unsigned long start = 0, id = 0;
    // No file is written for sda7, so the lookup fails with -1. Partition number 0 fails the same
    // way.
    EXPECT_EQ(RCPartitionConfigs(7, "sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &id), -1);
}

}  // namespace
