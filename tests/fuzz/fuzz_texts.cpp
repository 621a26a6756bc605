// The compatibility check's texts: language codes and texts filled as data.
#include "fuzz_support.h"
#include "updater_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const auto parts = SplitInput(pData, cb, '\x01', 2);
    const std::string &format = parts[0];
    const std::string &argument = parts.back();
    const std::string code = format.c_str();  // as the settings hold it: up to its first zero byte
    if (IsPlainLangCode(code.c_str()) && (code.find('/') != std::string::npos || code.size() > 7)) abort();
    for (size_t limit : {1, 16, 512}) {
        if (FillOneString(format, argument.c_str(), limit).size() > limit - 1) abort();
    }
    return 0;
}
