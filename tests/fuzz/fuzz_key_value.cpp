// The key-value reader, checker, setter and section lister on one file.
#include "fuzz_support.h"
#include "klibc.h"
#include "owners.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    // Up to three parts, cut at 0x01 bytes: the key, the value, and the file content. With a
    // single part, the key, the value and the file are all the same text.
    const auto parts = SplitInput(pData, cb, '\x01', 3);
    const std::string &key = parts[0];
    const std::string &value = parts.size() > 1 ? parts[1] : key;
    const std::string path = ScratchPath("conf");
    WriteScratch(path, parts.back());
    char szBuf[64];
    (void)KLIBCFileGetKeyValue(path.c_str(), key.c_str(), szBuf, sizeof(szBuf), 0);
    (void)KLIBCFileGetKeyValue(path.c_str(), key.c_str(), szBuf, sizeof(szBuf), 1);
    (void)KLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, 0);
    (void)KLIBCFileCheckKeyValue(path.c_str(), key.c_str(), value.c_str());
    // The owner releases the section list when the input is done.
    SzListOwner sections(KLIBCSzListAlloc(256));
    (void)FileEnumSection(path.c_str(), sections.addr());
    (void)KLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
    (void)KLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), "%s=\"%s\"\n");
    return 0;
}
