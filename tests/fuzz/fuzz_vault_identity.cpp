// The vault's readers of the appliance's identity: serial, interface count, hardware
// addresses and the processor description.
#include <cstring>

#include "fuzz_support.h"
#include "vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb) {
    const auto parts = SplitInput(pData, cb, '\x01', 4);
    const char *rgszNames[] = {"serial", "count", "addresses", "cpuinfo"};
    // Writes one file per identity source; a missing part becomes an empty file.
    for (size_t i = 0; i < 4; ++i) WriteScratch(ScratchPath(rgszNames[i]), i < parts.size() ? parts[i] : "");
    const std::string serial = ScratchPath("serial"), count = ScratchPath("count"),
                      addresses = ScratchPath("addresses"), cpuinfo = ScratchPath("cpuinfo");
    // The identity is only a set of paths, so each reader opens the scratch files written above.
    const VaultIdentity identity = {serial.c_str(), count.c_str(), addresses.c_str(), cpuinfo.c_str()};
    unsigned char out[VAULT_KEY_SIZE];
    (void)VaultLegacyKeyFrom(identity, out);
    (void)VaultNonceFrom(identity, out);
    VaultProcessorId processor{};
    // The processor brand is taken from the start of the raw input, copying at most the size of
    // the zero-initialized buffer.
    memcpy(processor.szBrand, pData, cb < sizeof(processor.szBrand) ? cb : sizeof(processor.szBrand));
    (void)VaultCurrentKeyFrom(identity, processor, out);
    return 0;
}
