// Test tool for the key vault.
//
//   vault_tool seal KEY NONCE      496 bytes on stdin -> the 512-byte vault on stdout
//   vault_tool open KEY NONCE      a vault on stdin -> its 496 bytes on stdout; 1 when it does not open
//   vault_tool legacy SERIAL COUNT ADDRESSES CPUINFO      the updater's legacy key from these files
//   vault_tool current SERIAL COUNT ADDRESSES EAX BRAND   the updater's current key (EAX, BRAND in hex)
//   vault_tool nonce SERIAL                               the updater's nonce
//   vault_tool cpuid                                      the processor id as the updater reads it
// Keys, nonces and ids are printed and taken as lowercase hex; a failed derivation prints nothing and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

#include "vault.h"

namespace {

std::vector<unsigned char> FromHex(const char *szHex) {
    std::vector<unsigned char> bytes(strlen(szHex) / 2);
    size_t cb = 0;
    if (sodium_hex2bin(bytes.data(), bytes.size(), szHex, strlen(szHex), nullptr, &cb, nullptr) != 0) exit(2);
    bytes.resize(cb);
    return bytes;
}

int PrintHex(const unsigned char *p, size_t cb) {
    std::string hex(cb * 2 + 1, '\0');
    (void)printf("%s\n", sodium_bin2hex(hex.data(), hex.size(), p, cb));
    return 0;
}

std::vector<unsigned char> ReadStdin() {
    std::vector<unsigned char> data;
    int c;
    while ((c = getchar()) != EOF) data.push_back(static_cast<unsigned char>(c));
    return data;
}

int Box(bool blSeal, const char *szKey, const char *szNonce) {
    const std::vector<unsigned char> key = FromHex(szKey), nonce = FromHex(szNonce), in = ReadStdin();
    if (key.size() != crypto_secretbox_KEYBYTES || nonce.size() != crypto_secretbox_NONCEBYTES) return 2;
    if (blSeal) {
        std::vector<unsigned char> out(in.size() + crypto_secretbox_MACBYTES);
        (void)crypto_secretbox_easy(out.data(), in.data(), in.size(), nonce.data(), key.data());
        return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
    }
    if (in.size() < crypto_secretbox_MACBYTES) return 1;
    std::vector<unsigned char> out(in.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), in.data(), in.size(), nonce.data(), key.data()) != 0) return 1;
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

int Derive(int argc, char **argv) {
    const std::string verb = argv[1];
    unsigned char out[VAULT_KEY_SIZE];
    if (verb == "nonce" && argc == 3) {
        const VaultIdentity identity = {argv[2], nullptr, nullptr, nullptr};
        return VaultNonceFrom(identity, out) ? PrintHex(out, VAULT_NONCE_SIZE) : 1;
    }
    if (verb == "legacy" && argc == 6) {
        const VaultIdentity identity = {argv[2], argv[3], argv[4], argv[5]};
        return VaultLegacyKeyFrom(identity, out) ? PrintHex(out, VAULT_KEY_SIZE) : 1;
    }
    if (verb == "current" && argc == 7) {
        const VaultIdentity identity = {argv[2], argv[3], argv[4], nullptr};
        VaultProcessorId processor{};
        processor.signature = static_cast<uint32_t>(strtoul(argv[5], nullptr, 16));
        const std::vector<unsigned char> brand = FromHex(argv[6]);
        if (brand.size() != sizeof(processor.szBrand)) return 2;
        memcpy(processor.szBrand, brand.data(), brand.size());
        return VaultCurrentKeyFrom(identity, processor, out) ? PrintHex(out, VAULT_KEY_SIZE) : 1;
    }
    if (verb == "cpuid" && argc == 2) {
        VaultProcessorId processor{};
        if (!VaultReadProcessorId(&processor)) return 1;
        (void)printf("%08x ", processor.signature);
        return PrintHex(reinterpret_cast<const unsigned char *>(processor.szBrand), sizeof(processor.szBrand));
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0) return 2;
    if (argc == 4 && (strcmp(argv[1], "seal") == 0 || strcmp(argv[1], "open") == 0)) {
        return Box(strcmp(argv[1], "seal") == 0, argv[2], argv[3]);
    }
    if (argc >= 2) return Derive(argc, argv);
    (void)fprintf(stderr, "usage: vault_tool seal|open KEY NONCE | legacy|current|nonce ... | cpuid\n");
    return 2;
}
