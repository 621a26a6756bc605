// The boot image table against a partition at the fixed mount point (a plain directory here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fixed_path_support.h"
#include "kelo_boot.h"
#include "klibc.h"
#include "updater_boot_images.h"
#include "updater_settings.h"

namespace {

const std::string kMount = KELO_BOOT_MOUNT;
const std::string kVolume = "/tmp/images-volume";
const std::string kUpdate = "/tmp/images-update";

class BootImages : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string &dir : {kMount, kVolume, kUpdate}) {
            RemovePath(dir);
            ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        }
        ASSERT_EQ(system(("mkdir -p " + kVolume + "/kelob@ckup").c_str()), 0);
        KLIBIStrCopy(g_settings.szVolumePath, sizeof(g_settings.szVolumePath), kVolume.c_str());
        BootImageTableInit(table_);
        ASSERT_EQ(chdir(kUpdate.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir("/"), 0);
        for (const std::string &dir : {kMount, kVolume, kUpdate}) RemovePath(dir);
    }
    PATCHINFO &Entry(const char *szPart) {
        for (PATCHINFO &entry : table_) {
            if (std::string(entry.part) == szPart) return entry;
        }
        throw std::logic_error(szPart);
    }
    PATCHINFO table_[kBootImageCount];
};

TEST_F(BootImages, InitNeedsTheRequiredImages) {
    WriteFile("zImage", "kernel");
    WriteFile("grub_cksum.kelo", "g");
    WriteFile(kMount + "/vender", std::string(3000, 'v'));
    EXPECT_EQ(KELOBootInitPatch(table_, kBootImageCount), -1);  // no rd.gz
    WriteFile("rd.gz", "ramdisk");
    ASSERT_EQ(KELOBootInitPatch(table_, kBootImageCount), 0);
    EXPECT_EQ(Entry("zImage").fneedupdate, 1u);
    EXPECT_EQ(Entry("vendor").fneedupdate, 0u);
    EXPECT_GE(Entry("vendor").datalen, 3000);  // the partition's copy, looked up as "vender"
    EXPECT_EQ(Entry("hda1.tgz").datalen, 0);
}

TEST_F(BootImages, RestoreNeverDeletesWhatThePartitionHadBefore) {
    // Before the installation the partition held zImage and rd.gz; only zImage was backed up
    // (the backup stopped early). The installation added "updater" and replaced both images.
    WriteFile(kMount + "/zImage", "old kernel");
    WriteFile(kMount + "/rd.gz", "old ramdisk");
    for (const char *name : {"zImage", "rd.gz", "updater"}) WriteFile(name, "x");
    WriteFile("grub_cksum.kelo", "g");
    ASSERT_EQ(KELOBootInitPatch(table_, kBootImageCount), 0);
    WriteFile(kVolume + "/kelob@ckup/zImage", "old kernel");
    WriteFile(kMount + "/zImage", "new kernel");
    WriteFile(kMount + "/rd.gz", "new ramdisk");
    WriteFile(kMount + "/updater", "added");

    EXPECT_EQ(RestoreBootImages(table_, kBootImageCount), -1);
    EXPECT_EQ(ReadFile(kMount + "/zImage"), "old kernel");
    EXPECT_EQ(ReadFile(kMount + "/rd.gz"), "new ramdisk");  // kept: better than no ramdisk
    EXPECT_FALSE(Exists(kMount + "/updater"));               // added by the installation
}

}  // namespace
