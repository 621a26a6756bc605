// The regular files of an update directory that are not system patch files.
#pragma once

#include <cstddef>

#define KELO_PATCH_ROW 64

// Lists into rows of 64 bytes (names of at most 63 characters). 0; -1 for a missing
// argument; -5 when the directory cannot be read; -7 when the rows are full or a
// name does not fit a row.
int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[KELO_PATCH_ROW], size_t cbPathInfo, int *pCount);
