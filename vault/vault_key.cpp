// Deriving the vault's keys and nonce from the appliance's identity: the serial
// number, the internal interfaces' hardware addresses and the processor.
#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "owners.h"
#include "vault.h"
#include "vault_guarded.h"

// Fixed kernel files; the *From functions take any VaultIdentity, so other paths can be passed in
// their place.
const VaultIdentity kApplianceIdentity = {
    "/proc/sys/kernel/kelo_serial",
    "/proc/sys/kernel/kelo_internal_netif_num",
    "/proc/sys/kernel/kelo_mac_addresses",
    "/proc/cpuinfo",
};

namespace {

// Read limit for the serial; a longer serial is cut to its first 35 bytes.
constexpr size_t kSerialRead = 35;
constexpr size_t kAddressLine = 13;  // 12 hex digits and a line end
constexpr size_t kAddressBytes = 6;
// Caps the count read from the kernel so count * 6 bytes stays at most 393210.
constexpr long kMaxInterfaces = 65535;

// Generic hash outputs must be 16 to 64 bytes; VAULT_DIGEST_SIZE 16 and VAULT_NONCE_SIZE 24 are
// both in range.
bool ValidDigestSize(size_t cb) { return cb >= crypto_generichash_BYTES_MIN && cb <= crypto_generichash_BYTES_MAX; }

// The serial number text: at most 35 bytes, one line end at its end removed.
bool ReadSerial(const char *szPath, GuardedBytes &serial, size_t *pcb) {
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd || !serial) return false;
    size_t cb = 0;
    while (cb < kSerialRead) {
        // Any read error fails the whole read; short reads go on until 35 bytes or end of file.
        const ssize_t got = read(fd.get(), serial.get() + cb, kSerialRead - cb);
        if (got < 0) return false;
        if (got == 0) break;
        cb += static_cast<size_t>(got);
    }
    // Example: "ABC123\n" read as 7 bytes becomes 6; strnlen then also stops at any zero byte
    // inside the text.
    if (cb > 0 && serial.get()[cb - 1] == '\n') --cb;
    *pcb = strnlen(reinterpret_cast<const char *>(serial.get()), cb);
    return true;
}

bool HashSerial(const char *szPath, unsigned char *pOut, size_t cbOut) {
    GuardedBytes serial(kSerialRead);
    size_t cb = 0;
    if (!ValidDigestSize(cbOut) || !ReadSerial(szPath, serial, &cb)) return false;
    // Only the trimmed length is hashed, so bytes past it in the buffer never enter the digest.
    return crypto_generichash(pOut, cbOut, serial.get(), cb, nullptr, 0) == 0;
}

// An unreadable file or a text that is no number counts as no interfaces.
long InterfaceCount(const char *szPath) {
    UniqueFile file(fopen(szPath, "re"));
    char szText[32];
    // strtol of non-numeric text returns 0, which HashInterfaces rejects as fewer than one
    // interface.
    if (!file || !fgets(szText, sizeof(szText), file.get())) return 0;
    return strtol(szText, nullptr, 10);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line of exactly twelve hex digits and a line end, as six bytes.
bool ParseAddress(const char *szLine, size_t cbLine, unsigned char *pOut) {
    // Exactly 13 bytes ending in a line feed: a last line with no newline (12 bytes) or a CRLF
    // ending (14 bytes) fails.
    if (cbLine != kAddressLine || szLine[kAddressLine - 1] != '\n') return false;
    for (size_t i = 0; i < kAddressBytes; ++i) {
        const int high = HexValue(szLine[2 * i]);
        const int low = HexValue(szLine[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // Example: "a1" gives high 10 and low 1, so the byte is 0xA1; the case of the digits does
        // not matter.
        pOut[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool HashInterfaces(const VaultIdentity &identity, unsigned char *pOut, size_t cbOut) {
    const long count = InterfaceCount(identity.szInterfaceCount);
    // count must be 1 to 65535; a bad digest size also fails before the address file is opened.
    if (!ValidDigestSize(cbOut) || count < 1 || count > kMaxInterfaces) return false;
    UniqueFile file(fopen(identity.szAddresses, "re"));
    if (!file) return false;

    GuardedBytes addresses(static_cast<size_t>(count) * kAddressBytes);
    if (!addresses) return false;
    char *szLine = nullptr;
    size_t cbCapacity = 0;
    bool blOk = true;
    // Reads exactly count lines; lines after them are ignored, and any bad or missing line fails
    // the hash.
    for (long i = 0; blOk && i < count; ++i) {
        const ssize_t cbLine = getline(&szLine, &cbCapacity, file.get());
        blOk = cbLine > 0 && ParseAddress(szLine, static_cast<size_t>(cbLine),
                                          addresses.get() + static_cast<size_t>(i) * kAddressBytes);
    }
    free(szLine);
    // Hashes all count * 6 bytes in the file's line order, so two interfaces give 12 bytes.
    return blOk && crypto_generichash(pOut, cbOut, addresses.get(), addresses.size(), nullptr, 0) == 0;
}

// Every line of the processor description except those that change while it runs.
bool HashCpuinfo(const char *szPath, unsigned char *pOut) {
    UniqueFile file(fopen(szPath, "re"));
    if (!file) return false;
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, VAULT_DIGEST_SIZE) != 0) return false;
    char *szLine = nullptr;
    size_t cbCapacity = 0;
    ssize_t cbLine;
    while ((cbLine = getline(&szLine, &cbCapacity, file.get())) > 0) {
        // These lines change while the processor runs, so hashing them would make the legacy key
        // differ between reads.
        if (strstr(szLine, "cpu MHz\t\t:") || strstr(szLine, "bogomips\t:")) continue;
        (void)crypto_generichash_update(&state, reinterpret_cast<unsigned char *>(szLine),
                                        static_cast<size_t>(cbLine));
    }
    free(szLine);
    // Any change to the remaining lines, including their layout, changes the legacy key.
    return crypto_generichash_final(&state, pOut, VAULT_DIGEST_SIZE) == 0;
}

bool HashProcessorId(const VaultProcessorId &processor, unsigned char *pOut) {
    crypto_generichash_state state;
    unsigned char signature[sizeof(processor.signature)];
    // Copied as stored in memory, so the four hashed bytes follow the host's byte order.
    memcpy(signature, &processor.signature, sizeof(signature));  // in the processor's byte order
    return crypto_generichash_init(&state, nullptr, 0, VAULT_DIGEST_SIZE) == 0 &&
           crypto_generichash_update(&state, signature, sizeof(signature)) == 0 &&
           crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(processor.szBrand),
                                     strnlen(processor.szBrand, sizeof(processor.szBrand))) == 0 &&
           crypto_generichash_final(&state, pOut, VAULT_DIGEST_SIZE) == 0;
}

// The key: one hash over the serial, interface and processor digests in that order.
bool DeriveKey(const VaultIdentity &identity, const unsigned char *pProcessorDigest, unsigned char *pKey) {
    // Holds the serial digest, then the interface digest, 16 bytes each, so one update hashes both
    // before the processor digest.
    GuardedBytes digests(size_t{2} * VAULT_DIGEST_SIZE);
    // The hash state lives in guarded memory too, since it holds key material while in use.
    GuardedBytes state(sizeof(crypto_generichash_state));
    if (!digests || !state) return false;
    auto *pState = reinterpret_cast<crypto_generichash_state *>(state.get());
    return HashSerial(identity.szSerial, digests.get(), VAULT_DIGEST_SIZE) &&
           HashInterfaces(identity, digests.get() + VAULT_DIGEST_SIZE, VAULT_DIGEST_SIZE) &&
           crypto_generichash_init(pState, nullptr, 0, VAULT_KEY_SIZE) == 0 &&
           crypto_generichash_update(pState, digests.get(), digests.size()) == 0 &&
           crypto_generichash_update(pState, pProcessorDigest, VAULT_DIGEST_SIZE) == 0 &&
           crypto_generichash_final(pState, pKey, VAULT_KEY_SIZE) == 0;
}

}  // namespace

bool VaultReadProcessorId(VaultProcessorId *pId) {
    unsigned int eax, ebx, ecx, edx;
    if (!pId || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    pId->signature = eax;
    // Each of the three leaves gives 16 bytes, filling all 48 bytes of szBrand with no terminator
    // added, which is why HashProcessorId bounds it with strnlen.
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int regs[4];
        if (!__get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3])) return false;
        memcpy(pId->szBrand + leaf * sizeof(regs), regs, sizeof(regs));
    }
    return true;
}

bool VaultLegacyKeyFrom(const VaultIdentity &identity, unsigned char *pKey) {
    // The legacy key uses the hashed cpuinfo text as its processor digest; the current key uses
    // the identification instruction instead.
    GuardedBytes processor(VAULT_DIGEST_SIZE);
    return pKey && processor && HashCpuinfo(identity.szCpuinfo, processor.get()) &&
           DeriveKey(identity, processor.get(), pKey);
}

bool VaultCurrentKeyFrom(const VaultIdentity &identity, const VaultProcessorId &processor, unsigned char *pKey) {
    GuardedBytes digest(VAULT_DIGEST_SIZE);
    return pKey && digest && HashProcessorId(processor, digest.get()) && DeriveKey(identity, digest.get(), pKey);
}

bool VaultNonceFrom(const VaultIdentity &identity, unsigned char *pNonce) {
    // The nonce is the serial hashed to 24 bytes, so it depends on the serial alone and is the
    // same for both keys.
    return pNonce && HashSerial(identity.szSerial, pNonce, VAULT_NONCE_SIZE);
}

bool VaultLegacyKey(unsigned char *pKey) { return VaultLegacyKeyFrom(kApplianceIdentity, pKey); }

bool VaultCurrentKey(unsigned char *pKey) {
    // Zero-initialised so every field is defined even before VaultReadProcessorId fills it.
    VaultProcessorId id{};
    return VaultReadProcessorId(&id) && VaultCurrentKeyFrom(kApplianceIdentity, id, pKey);
}

bool VaultNonce(unsigned char *pNonce) { return VaultNonceFrom(kApplianceIdentity, pNonce); }
