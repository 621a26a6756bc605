// The key vault: a small secret store in "Sone.9" on the second boot partition,
// sealed (libsodium secret box, combined form) with a key derived from the
// appliance's identity. The nonce is derived too and never stored.
#pragma once

#include <cstddef>
#include <cstdint>

#define VAULT_FILE_NAME "Sone.9"
#define VAULT_FILE_SIZE 512
#define VAULT_CONTENT_SIZE 496
#define VAULT_KEY_SIZE 32
#define VAULT_NONCE_SIZE 24
#define VAULT_DIGEST_SIZE 16
#define VAULT_BRAND_SIZE 48

// True when the second boot partition is open (five tries).
bool VaultOpen();
void VaultClose();
// True when the vault opens with the current key.
bool VaultIsCurrent();
// True when the vault opened with the legacy key into pContent (cbContent must be 496).
bool VaultLoadLegacy(unsigned char *pContent, size_t cbContent);
// True when the content was sealed with the current key and is on disk; until then
// the old vault stays as it was.
bool VaultFlush(const unsigned char *pContent, size_t cbContent);

// Keys and nonce of this appliance. Callers keep them in guarded memory.
bool VaultCurrentKey(unsigned char *pKey);
bool VaultLegacyKey(unsigned char *pKey);
bool VaultNonce(unsigned char *pNonce);

// Which key opens the vault file at a path, for a reader that only reports it (the
// content is never handed out): one of the states below.
#define VAULT_STATE_INVALID (-1)  // missing, or not a 512-byte regular file
#define VAULT_STATE_CURRENT 0
#define VAULT_STATE_LEGACY 1   // the legacy key opens it, the current one does not
#define VAULT_STATE_NEITHER 2
int VaultKeyState(const char *szPath);

// ---- Derivation from given sources ---------------------------------------------

// Where the appliance's identity is read from.
struct VaultIdentity {
    const char *szSerial;          // the serial number text
    const char *szInterfaceCount;  // the number of internal network interfaces
    const char *szAddresses;       // their hardware addresses, 12 hex digits a line
    const char *szCpuinfo;         // the kernel's processor description
};
extern const VaultIdentity kApplianceIdentity;

// The processor as its identification instruction describes it.
struct VaultProcessorId {
    uint32_t signature;                // leaf 1, EAX
    char szBrand[VAULT_BRAND_SIZE];    // leaves 0x80000002 to 0x80000004, up to its first zero byte
};
bool VaultReadProcessorId(VaultProcessorId *pId);

bool VaultLegacyKeyFrom(const VaultIdentity &identity, unsigned char *pKey);
bool VaultCurrentKeyFrom(const VaultIdentity &identity, const VaultProcessorId &processor, unsigned char *pKey);
bool VaultNonceFrom(const VaultIdentity &identity, unsigned char *pNonce);
