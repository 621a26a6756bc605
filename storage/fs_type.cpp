/*
 * Maps a mount to an integer file-system code by trying the mount-table type name first and the
 * statfs magic number second; -1 means neither table matched.
 */
#include "fs_type.h"

#include <cstring>

namespace {

struct NamedType {
    const char *name;
    int code;
};
// Codes may repeat: two names here both give 5.
constexpr NamedType kByName[] = {
    {"ext4", 2}, {"fuse.glusterfs", 10}, {"fuse.gvfsd-fuse", 12}, {"fuse.kelohbkpvfs", 20},
    {"fuseblk.ntfs", 5}, {"fuse.ntfs", 5},
};

struct MagicType {
    unsigned long magic;
    int code;
};
constexpr MagicType kByMagic[] = {
    {0x4D44, 0},      {0xEF53, 1},     {0x01021994, 1}, {0x9123683E, 3}, {0x5346544E, 5},
    {0xFF534D42, 6},  {0xFE534D42, 6}, {0x482B, 7},     {0x9660, 8},     {0x15013346, 9},
    {0x24051905, 11}, {0x61756673, 13}, {0x6969, 14},   {0x2011BAB0, 18},
};

}  // namespace

int FSTypeCode(const char *szTypeName, const struct statfs &st) {
    for (const NamedType &type : kByName) {
        // A null name never matches, so only the magic table can decide.
        if (szTypeName && strcmp(szTypeName, type.name) == 0) return type.code;
    }
    // f_type is signed on some targets: compare the low 32 bits.
    const unsigned long magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    for (const MagicType &type : kByMagic) {
        if (magic == type.magic) return type.code;
    }
    return -1;
}
