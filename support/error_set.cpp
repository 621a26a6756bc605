/*
 * Keeps the last error code, with its source file and line, for each thread, and maps codes to
 * names. Each KLIBCErrorSet overwrites the whole record, so the getters report only the latest
 * call on the calling thread.
 */
#include "klibc.h"

namespace {

struct ErrorRecord {
    int code;
    const char *file;
    int line;
};

thread_local ErrorRecord t_record{0, nullptr, 0};

struct CodeName {
    int code;
    const char *name;
};

constexpr CodeName kCodeNames[] = {
    {KLIB_ERR_BUFFER_TOO_SMALL, "KLIB_ERR_BUFFER_TOO_SMALL"},
    {KLIB_ERR_OUT_OF_MEMORY, "KLIB_ERR_OUT_OF_MEMORY"},
    {KLIB_ERR_LOCK_FAILED, "KLIB_ERR_LOCK_FAILED"},
    {KLIB_ERR_UNLOCK_FAILED, "KLIB_ERR_UNLOCK_FAILED"},
    {KLIB_ERR_NOT_EXIST, "KLIB_ERR_NOT_EXIST"},
    {KLIB_ERR_EXISTS_NOT_DIR, "KLIB_ERR_EXISTS_NOT_DIR"},
    {KLIB_ERR_OPEN_FAILED, "KLIB_ERR_OPEN_FAILED"},
    {KLIB_ERR_READ_FAILED, "KLIB_ERR_READ_FAILED"},
    {KLIB_ERR_WRITE_FAILED, "KLIB_ERR_WRITE_FAILED"},
    {KLIB_ERR_BAD_PARAMETER, "KLIB_ERR_BAD_PARAMETER"},
    {KLIB_ERR_NOT_FOUND, "KLIB_ERR_NOT_FOUND"},
    {KLIB_ERR_STAT_FAILED, "KLIB_ERR_STAT_FAILED"},
    {KLIB_ERR_RENAME_FAILED, "KLIB_ERR_RENAME_FAILED"},
    {KLIB_ERR_CHILD_FAILED, "KLIB_ERR_CHILD_FAILED"},
    {KLIB_ERR_MKDIR_FAILED, "KLIB_ERR_MKDIR_FAILED"},
    {KLIB_ERR_BAD_CONFIG, "KLIB_ERR_BAD_CONFIG"},
    {KLIB_ERR_UNICODE, "KLIB_ERR_UNICODE"},
    {KLIB_ERR_SYSTEM_CALL, "KLIB_ERR_SYSTEM_CALL"},
    {KLIB_ERR_VOLUME_LIST, "KLIB_ERR_VOLUME_LIST"},
    {KLIB_ERR_FORK_FAILED, "KLIB_ERR_FORK_FAILED"},
    {KLIB_ERR_NOT_DIR, "KLIB_ERR_NOT_DIR"},
    {KLIB_ERR_OUTPUT_TOO_LONG, "KLIB_ERR_OUTPUT_TOO_LONG"},
    {KLIB_ERR_NOT_PIPE_STREAM, "KLIB_ERR_NOT_PIPE_STREAM"},
    {KLIB_ERR_VOLUME_TABLE, "KLIB_ERR_VOLUME_TABLE"},
};

}  // namespace

void KLIBCErrorSet(int code, const char *szFile, int line) {
    // Only the pointer is kept, so szFile must stay valid for as long as the record may be read.
    t_record = {code, szFile, line};
}

int KLIBCErrorGetCode() { return t_record.code; }
const char *KLIBCErrorGetFile() { return t_record.file; }
int KLIBCErrorGetLine() { return t_record.line; }

// A linear search of the table; codes not listed give "KLIB_ERR_UNKNOWN".
const char *KLIBCErrorName(int code) {
    for (const CodeName &entry : kCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return "KLIB_ERR_UNKNOWN";
}
