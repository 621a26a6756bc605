// Which key opens a vault, for a reader that only reports it: the content is opened into
// guarded memory and wiped there, never handed out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "owners.h"
#include "vault.h"
#include "vault_guarded.h"

namespace {

bool Opens(const unsigned char *pSealed, bool (*deriveKey)(unsigned char *), const GuardedBytes &nonce) {
    GuardedBytes key(VAULT_KEY_SIZE);
    GuardedBytes content(VAULT_CONTENT_SIZE);
    return key && content && deriveKey(key.get()) &&
           crypto_secretbox_open_easy(content.get(), pSealed, VAULT_FILE_SIZE, nonce.get(), key.get()) == 0;
}

}  // namespace

int VaultKeyState(const char *szPath) {
    const UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != VAULT_FILE_SIZE) {
        return VAULT_STATE_INVALID;
    }
    GuardedBytes sealed(VAULT_FILE_SIZE);
    GuardedBytes nonce(VAULT_NONCE_SIZE);
    if (!sealed || !nonce || !VaultNonce(nonce.get()) ||
        pread(fd.get(), sealed.get(), VAULT_FILE_SIZE, 0) != VAULT_FILE_SIZE) {
        return VAULT_STATE_INVALID;
    }
    if (Opens(sealed.get(), VaultCurrentKey, nonce)) return VAULT_STATE_CURRENT;
    if (Opens(sealed.get(), VaultLegacyKey, nonce)) return VAULT_STATE_LEGACY;
    return VAULT_STATE_NEITHER;
}
