// Volume path shapes and directory creation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage.h"
#include "test_support.h"

namespace {

TEST(VolumePathParse, Shapes) {
    struct Case {
        const char *path;
        int result, number, kind;
    };
    // number is the digits after the kind prefix, or 0 when there are none. Letters after the
    // digits, as in /volume1a and /volumeX2b, give result 0, but a following "/..." is allowed.
    // Paths not starting with /volume give 0 as well.
    const Case cases[] = {
        {"/volume1", 1, 1, VOL_LOC_INTERNAL},
        {"/volume12/share", 1, 12, VOL_LOC_INTERNAL},
        {"/volume1a", 0, 0, 0},
        {"/volumeX2", 1, 2, VOL_LOC_EUNIT},
        {"/volumeX2b", 0, 0, 0},
        {"/volumeUSB1/usbshare1-2/x", 1, 1, VOL_LOC_USB},
        {"/volumeSATA1/satashare", 1, 1, VOL_LOC_ESATA},
        {"/volumeGluster", 1, 0, VOL_LOC_GLUSTER},
        {"/volume", 1, 0, VOL_LOC_INTERNAL},
        {"/mnt/volume1", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        VOL_PATH_INFO info{};
        EXPECT_EQ(VolumePathParse(c.path, &info), c.result);
        // The fields are only examined for a match.
        if (c.result != 1) continue;
        EXPECT_EQ(info.number, c.number);
        EXPECT_EQ(info.kind, c.kind);
    }
    VOL_PATH_INFO info{};
    // A null path gives -1, distinct from 0 for a path that is simply no volume.
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
}

TEST(VolumePathParseRoot, Roots) {
    struct Case {
        const char *path;
        int result;
        const char *root;
        int kind;
    };
    // The root is the volume directory with any suffix such as .snap_3. For USB and eSATA it also
    // takes the share directory, which must be usbshare or satashare with an optional suffix, so
    // /volumeUSB2/backup is refused with -1.
    const Case cases[] = {
        {"/volume1.snap_3/dir", 0, "/volume1.snap_3", VOL_LOC_INTERNAL},
        {"/volume2/share/file", 0, "/volume2", VOL_LOC_INTERNAL},
        {"/volumeX1/share", 0, "/volumeX1", VOL_LOC_EUNIT},
        {"/volumeGluster3/brick", 0, "/volumeGluster3", VOL_LOC_GLUSTER},
        {"/volumeUSB1/usbshare1-2/x", 0, "/volumeUSB1/usbshare1-2", VOL_LOC_USB},
        {"/volumeUSB1/usbshare/x", 0, "/volumeUSB1/usbshare", VOL_LOC_USB},
        {"/volumeUSB2/backup/x", -1, "", 0},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOL_LOC_ESATA},
        {"/volumeSATA/satashare2-1/x", 0, "/volumeSATA/satashare2-1", VOL_LOC_ESATA},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOL_LOC_ESATA},
        {"/tmp/x", -1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        VOL_ROOT_INFO info{};
        EXPECT_EQ(VolumePathParseRoot(c.path, &info), c.result);
        if (c.result != 0) continue;
        EXPECT_STREQ(info.root, c.root);
        EXPECT_EQ(info.kind, c.kind);
    }
}

class MkdirP : public testing::Test {
protected:
    TempDir dir_;
};

TEST_F(MkdirP, CreatesEveryMissingComponentWithExactMode) {
    // Under umask 0077 the group bits of 0750 would be lost if the mask applied, so finding 0750
    // shows the mode is set exactly.
    const mode_t oldMask = umask(0077);
    const std::string path = dir_.Path("a/b/c");
    char *pEnd = nullptr;
    ASSERT_EQ(KELOFSMkdirP(path.c_str(), &pEnd, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0750), 0);
    // umask returns the mask it replaces, so getting 0077 back shows the call restored the
    // caller's mask.
    EXPECT_EQ(umask(oldMask), 0077);  // left as it was
    for (const char *sub : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir_.Path(sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
    }
    // pEnd is left at the terminator once every component exists.
    EXPECT_EQ(*pEnd, '\0');
    // An existing path is no failure, also with a final "/".
    EXPECT_EQ(KELOFSMkdirP((path + "/").c_str(), nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
}

TEST_F(MkdirP, FilesInTheWay) {
    struct Case {
        const char *name;
        const char *file;  // a regular file created first
        int blReplace;
        int result, error, code;
        size_t endOffset;  // where *ppszEnd points in "a/b/c"
    };
    // endOffset counts within "a/b/c": 3 points at the "/" just past the file a/b, and 5 at the
    // end of the path.
    const Case cases[] = {
        {"middle component", "a/b", 0, -1, ENOTDIR, KLIB_ERR_NOT_DIR, 3},
        {"last component", "a/b/c", 0, -1, EEXIST, KLIB_ERR_EXISTS_NOT_DIR, 5},
        {"replaced", "a/b", 1, 0, 0, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(KELOFSMkdirP(dir.Path("a").c_str(), nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
        // For the last-component case, a/b must be a directory so that the file can sit at a/b/c.
        if (std::string(c.file) == "a/b/c") {
            ASSERT_EQ(mkdir(dir.Path("a/b").c_str(), 0755), 0);
        }
        WriteFile(dir.Path(c.file), "x");
        const std::string path = dir.Path("a/b/c");
        char *pEnd = nullptr;
        // errno is cleared so that the check reads only what this call sets.
        errno = 0;
        EXPECT_EQ(KELOFSMkdirP(path.c_str(), &pEnd, c.blReplace, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1),
                  c.result);
        // The +1 skips the "/" between the temp dir and "a/b/c".
        const size_t base = dir.path().size() + 1;
        EXPECT_EQ(static_cast<size_t>(pEnd - path.c_str()), base + c.endOffset);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(KLIBCErrorGetCode(), c.code);
        } else {
            struct stat st {};
            EXPECT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
    // An empty path is refused with -1 and KLIB_ERR_BAD_PARAMETER.
    EXPECT_EQ(KELOFSMkdirP("", nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

}  // namespace
