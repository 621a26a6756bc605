// The per-thread table of named lock files.
#pragma once

#include <cstdint>
#include <cstdio>

struct KLIBILockEntry {
    FILE *stream;       // the lock file as this thread holds it open, null when not held
    const char *szPath;
    uint32_t id;        // 0 ends the table
    int holdCount;
    int mode;           // the lock operation last granted
};

// This thread's table, in the fixed order in which locks are taken.
KLIBILockEntry *KLIBIFileLockTableGet();

// Makes sure every lock file exists (created read-only for all). -1 with 0x0900.
int KLIBIFileLockCheckDir();
