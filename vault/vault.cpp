// The vault file on the second boot partition: opening it with a key, sealing it anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelo_boot.h"
#include "owners.h"
#include "vault.h"
#include "vault_guarded.h"

namespace {

// This path and the ".new" one share the boot mount's directory, so the rename in VaultFlush stays
// within one filesystem and replaces the vault in one step.
constexpr const char *kVaultPath = KELO_BOOT_MOUNT "/" VAULT_FILE_NAME;
// The new vault is written beside the old one and renamed over it once on disk.
constexpr const char *kVaultNewPath = KELO_BOOT_MOUNT "/" VAULT_FILE_NAME ".new";
// The tries follow one another with no wait between them.
constexpr int kOpenTries = 5;

// The file is exactly the content plus the secret box's 16-byte tag: 496 + 16 = 512, so a file of
// any other size is refused before decryption.
static_assert(VAULT_FILE_SIZE == VAULT_CONTENT_SIZE + crypto_secretbox_MACBYTES, "sealed box layout");
static_assert(VAULT_KEY_SIZE == crypto_secretbox_KEYBYTES && VAULT_NONCE_SIZE == crypto_secretbox_NONCEBYTES,
              "secret box parameters");

// Closes the vault file; a failure is logged with the operation it ends.
void CloseVaultFile(int fd, const char *szWhat) {
    // A close failure is logged but does not change the caller's result, which is already decided.
    if (close(fd) != 0) syslog(LOG_CRIT, "unable to %s the Vault (close), %s", szWhat, strerror(errno));
}

// The key and nonce a vault is opened or sealed with, in guarded memory.
struct VaultSecrets {
    // A member whose allocation failed is null; LoadSecrets checks both before either is used.
    GuardedBytes key{VAULT_KEY_SIZE};
    GuardedBytes nonce{VAULT_NONCE_SIZE};
};

// Fills the key, then the nonce; the key comes from the function passed in, so the same routine
// serves the legacy and current keys.
bool LoadSecrets(VaultSecrets &secrets, bool (*deriveKey)(unsigned char *), const char *szKeyFailure) {
    if (!secrets.key || !deriveKey(secrets.key.get())) {
        syslog(LOG_ERR, "%s", szKeyFailure);
        return false;
    }
    if (!secrets.nonce || !VaultNonce(secrets.nonce.get())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Loops until all 512 bytes are in, retrying reads interrupted by a signal; end of file or any
// other error stops it early, and only a full read counts.
bool ReadSealed(int fd, unsigned char *pSealed) {
    size_t cb = 0;
    while (cb < VAULT_FILE_SIZE) {
        const ssize_t got = read(fd, pSealed + cb, VAULT_FILE_SIZE - cb);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        cb += static_cast<size_t>(got);
    }
    if (cb == VAULT_FILE_SIZE) return true;
    syslog(LOG_CRIT, "unable to read the Vault");
    return false;
}

// Writes the sealed vault to a new file and syncs it; the caller renames it into place.
bool WriteNewVault(const unsigned char *pSealed) {
    (void)unlink(kVaultNewPath);  // left by an interrupted run
    // The leftover .new file is removed first because O_EXCL would otherwise fail on it;
    // O_NOFOLLOW refuses a symbolic link there, and 0400 makes the file readable by its owner
    // only.
    const int fd = open(kVaultNewPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0400);
    if (fd < 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    // A single write must take all 512 bytes; any other count fails the flush.
    const ssize_t written = write(fd, pSealed, VAULT_FILE_SIZE);
    if (written != VAULT_FILE_SIZE) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", written < 0 ? strerror(errno) : "short write");
        (void)close(fd);
        return false;
    }
    if (fsync(fd) != 0) {
        // errno is saved before close, which could overwrite it.
        const int saved = errno;
        (void)close(fd);
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(saved));
        return false;
    }
    if (close(fd) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
        return false;
    }
    return true;
}

bool SyncBootMount() {
    // Syncing the directory makes the rename itself durable, not only the file's data.
    UniqueFd dir(open(KELO_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir && fsync(dir.get()) == 0) return true;
    syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
    return false;
}

}  // namespace

bool VaultOpen() {
    for (int i = 0; i < kOpenTries; ++i) {
        if (KELOBootOpen(KELO_BOOT_DEVICE_IMAGES) == 0) return true;
    }
    return false;
}

void VaultClose() { (void)KELOBootClose(KELO_BOOT_DEVICE_IMAGES); }

bool VaultIsCurrent() {
    VaultSecrets secrets;
    // The key's line names the legacy key, as support staff know it.
    if (!LoadSecrets(secrets, VaultCurrentKey, "fail to get legacy key")) return false;

    const int fd = open(kVaultPath, O_RDONLY | O_CLOEXEC);
    // A failure to open or stat returns false without a log line; the caller cannot tell it from a
    // vault sealed with another key.
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)close(fd);
        return false;
    }
    bool blCurrent = false;
    unsigned char sealed[VAULT_FILE_SIZE];
    // The file is read only when it is a regular file of exactly 512 bytes.
    if (S_ISREG(st.st_mode) && st.st_size == VAULT_FILE_SIZE && ReadSealed(fd, sealed)) {
        // The opened content goes into guarded memory and is dropped at once; only whether the tag
        // verifies matters here.
        GuardedBytes content(VAULT_CONTENT_SIZE);
        blCurrent = content && crypto_secretbox_open_easy(content.get(), sealed, sizeof(sealed), secrets.nonce.get(),
                                                          secrets.key.get()) == 0;
    }
    CloseVaultFile(fd, "load");
    return blCurrent;
}

bool VaultLoadLegacy(unsigned char *pContent, size_t cbContent) {
    // The buffer must be exactly the content size, since opening writes the file size minus the
    // tag bytes.
    if (!pContent || cbContent != VAULT_CONTENT_SIZE) return false;
    VaultSecrets secrets;
    if (!LoadSecrets(secrets, VaultLegacyKey, "fail to get legacy key")) return false;

    const int fd = open(kVaultPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)close(fd);
        return false;
    }
    bool blLoaded = false;
    unsigned char sealed[VAULT_FILE_SIZE];
    if (!S_ISREG(st.st_mode)) {
        syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
    } else if (st.st_size != VAULT_FILE_SIZE) {
        syslog(LOG_CRIT, "invalid Vault: st_size");
    } else if (ReadSealed(fd, sealed)) {
        blLoaded = crypto_secretbox_open_easy(pContent, sealed, sizeof(sealed), secrets.nonce.get(),
                                              secrets.key.get()) == 0;
        if (!blLoaded) syslog(LOG_ERR, "fail to decrypt vault");
    }
    CloseVaultFile(fd, "load");
    return blLoaded;
}

bool VaultFlush(const unsigned char *pContent, size_t cbContent) {
    if (!pContent || cbContent != VAULT_CONTENT_SIZE) return false;
    VaultSecrets secrets;
    if (!LoadSecrets(secrets, VaultCurrentKey, "fail to get key")) return false;

    unsigned char sealed[VAULT_FILE_SIZE];
    // Seals with the current key, so a later VaultIsCurrent opens the new file.
    if (crypto_secretbox_easy(sealed, pContent, cbContent, secrets.nonce.get(), secrets.key.get()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // On any failure the partial .new file is removed and the old vault stays in place.
    if (!WriteNewVault(sealed)) {
        (void)unlink(kVaultNewPath);
        return false;
    }
    // rename replaces the old vault in one step; until it succeeds, readers still see the old
    // sealed content.
    if (rename(kVaultNewPath, kVaultPath) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        (void)unlink(kVaultNewPath);
        return false;
    }
    // The new vault may already be in place even when the directory sync fails and this returns
    // false.
    return SyncBootMount();
}
