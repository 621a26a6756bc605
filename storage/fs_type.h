// File-system type codes: by the mount type's name first, then by the statfs magic number.
#pragma once

#include <sys/statfs.h>

// The code of a mount, or -1 when neither table knows it.
int FSTypeCode(const char *szTypeName, const struct statfs &st);
