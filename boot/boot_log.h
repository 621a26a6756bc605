// Log lines of the boot library: "module(line): text" at priority error.
#pragma once

#include <syslog.h>

#include "klibc.h"

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, KLIB_SOURCE_NAME, __LINE__, ##__VA_ARGS__)
