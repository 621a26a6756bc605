// The service store's validator of a configuration file (json-c).
#include "fuzz_support.h"
#include "klibc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const std::string path = ScratchPath("service.cfg");
    WriteScratch(path, std::string(reinterpret_cast<const char *>(pData), cb));
    (void)KLIBCServiceCfgValidate(path.c_str());
    return 0;
}
