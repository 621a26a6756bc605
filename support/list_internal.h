// Internals shared by the SzList operations.
#pragma once

#include "klibc.h"

constexpr int kSzListHeaderSize = static_cast<int>(sizeof(SzList));
constexpr int kSzListMinSize = 512;

// Lays out an empty list in a block of cbSize bytes.
void KLIBISzListInit(SzList *pList, int cbSize, int sortMode);

// Bisection over a sorted list. Returns the index of an equal item, or the
// insertion point with *pblFound false. A failing case-insensitive compare
// ends the search at the current lower bound.
int KLIBISzListBisect(const SzList *pList, const char *sz, bool *pblFound);
