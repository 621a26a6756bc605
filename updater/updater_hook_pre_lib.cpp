// The pre-update hooks: the cluster pre-upgrade hook and the key-vault re-seal.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "klibc.h"
#include "owners.h"
#include "updater_hook.h"
#include "vault.h"
#include "vault_guarded.h"

namespace {

// ---- Cluster pre-upgrade hook -------------------------------------------------------

constexpr const char *kClusterTool = "/usr/kelo/keloha/sbin/keloha";
constexpr const char *kClusterPackageInfo = "/var/packages/Harbane/INFO";
constexpr const char *kEventScript = "/tmp/ha/handle_ais.sh";
constexpr const char *kClusterMessage = "UPDT_PRE";

// The branch for the "UPDT_PRE" message, inserted before the "STRUCT  " branch of the
// event script: it waits until this node is standby during an update, then keeps the
// remote-busy marker away until the node is Online again. The stream editor turns
// each "\n" into a line end.
constexpr char kUpdatePreBranch[] =
    "/\"STRUCT  \")/ i "
    "\"UPDT_PRE\")\\n"
    "log \"[UPDT_PRE]\"\\n"
    "{\\n"
    "while [ 1 ]; do\\n"
    "if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ \"\" != \"$(/bin/crm status|grep standby"
    "|grep \"\\\\<$($HA_PREFIX/sbin/keloha --local-name)\\\\>\")\" ]; then\\n"
    "break\\n"
    "fi\\n"
    "sleep 1\\n"
    "done\\n"
    "count=0\\n"
    "while [ 1 ]; do\\n"
    "if [ -f /tmp/ha/ha_remote_busy ]; then\\n"
    "/bin/rm /tmp/ha/ha_remote_busy\\n"
    "fi\\n"
    "if [ $count -ge 10 ]; then\\n"
    "if [ \"\" != \"$(/bin/crm status|grep Online|grep \"\\\\<$($HA_PREFIX/sbin/keloha --local-name)\\\\>\")\" ]; then\\n"
    "break\\n"
    "fi\\n"
    "count=0\\n"
    "else\\n"
    "count=$(( count + 1 ))\\n"
    "sleep 1\\n"
    "fi\\n"
    "done\\n"
    "}&\\n"
    ";;";
static_assert(sizeof(kUpdatePreBranch) - 1 == 567, "the event-script branch is stored whole");

// The cluster tool's answer to one query; null when the tool cannot be started. "e" keeps
// the stream from the programs started while it is open (sed, rsync, crm_node).
UniquePipe QueryClusterTool(const char *szQuery) {
    return UniquePipe(KLIBCProcPopen(kClusterTool, "re", szQuery, nullptr));
}

// One blank-separated word of at most cbWord - 1 characters; a longer word is cut.
bool ReadWord(FILE *pStream, char *szWord, size_t cbWord) {
    char szFormat[16];
    (void)snprintf(szFormat, sizeof(szFormat), "%%%zus", cbWord - 1);
    szWord[0] = '\0';
    return pStream && fscanf(pStream, szFormat, szWord) == 1;
}

// The cluster status must be "healthy" for the hook to do anything.
// Returns 1 when healthy, 0 when not, -1 when unknown.
int ClusterHealth() {
    UniquePipe status = QueryClusterTool("--status");
    char szStatus[64];
    if (!ReadWord(status.get(), szStatus, sizeof(szStatus))) {
        KLOG_ERR("Failed to get HA status");
        return -1;
    }
    if (strcmp(szStatus, "healthy") != 0) {
        KLOG_ERR("HA is not healthy(%s), skip run pre hook", szStatus);
        return 0;
    }
    return 1;
}

bool ReadRemoteName(char *szName, size_t cbName) {
    UniquePipe name = QueryClusterTool("--remote-name");
    if (!ReadWord(name.get(), szName, cbName) || szName[0] == '\0') {
        KLOG_ERR("Failed to get remote host name");
        return false;
    }
    return true;
}

// The address is the first line of the tool's output, without its line end and the
// blanks around it: rsync takes the destination as one word.
UniquePipe ReadRemoteAddress(char *szAddress, int cbAddress) {
    UniquePipe address = QueryClusterTool("--remote-drbdip");
    szAddress[0] = '\0';
    if (address && KLIBCProcFgets(szAddress, cbAddress, address.get())) (void)KLIBCStrTrimSpace(szAddress, nullptr);
    if (!address || szAddress[0] == '\0') {
        KLOG_ERR("Failed to get remote drbd ip");
        return nullptr;
    }
    return address;
}

// A program that cannot be executed ends its child with 255.
bool RanNormally(int status) { return status >= 0 && status != 255; }

// The branch goes in once: a retried hook finds it there already.
bool HasUpdateBranch() {
    const UniqueFile script(fopen(kEventScript, "re"));
    char szLine[256];
    while (script && fgets(szLine, sizeof(szLine), script.get())) {
        if (strstr(szLine, "\"UPDT_PRE\")") == szLine) return true;
    }
    return false;
}

// Edits the event script, copies it to the other node and tells that node.
int SendUpdateBranch(const char *szName, const char *szAddress) {
    if (!HasUpdateBranch() && !RanNormally(KLIBCProcRun("/bin/sed", "-i", kUpdatePreBranch, kEventScript))) {
        KLOG_ERR("Failed to sed file: %s", kEventScript);
        return -1;
    }
    char szDestination[1024];
    (void)snprintf(szDestination, sizeof(szDestination), "root@%s::keloha_root", szAddress);
    if (KLIBCProcExecl("/usr/bin/rsync", KLIB_PROC_FLAGS_RUN, "--port=874", "-ltsRcp",
                       "--password-file=/usr/kelo/keloha/etc/confsync/rsync.pw", kEventScript, szDestination,
                       nullptr) != 0) {
        KLOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    char szNode[1024 + 8];
    char szMessage[64];
    (void)snprintf(szNode, sizeof(szNode), "--node=%s", szName);
    (void)snprintf(szMessage, sizeof(szMessage), "--mesg=%s", kClusterMessage);
    if (!RanNormally(KLIBCProcRun("/bin/crm_node", szNode, szMessage))) {
        KLOG_ERR("Failed to send ais to remote");
        return -1;
    }
    return 0;
}

// ---- Key vault ------------------------------------------------------------------

// Copies of the PKI library that packages carried for the legacy vault key.
constexpr const char *kPackagePkiCopies[] = {
    "/var/packages/Corvala/target/lib/libkelopki.so",
    "/var/packages/Corvala/target/lib/libkelopki.so.6",
    "/var/packages/Marnova/target/lib/libkelopki.so",
    "/var/packages/Marnova/target/lib/libkelopki.so.6",
    "/var/packages/Quenpost-Server/target/lib/libkelopki.so",
    "/var/packages/Quenpost-Server/target/lib/libkelopki.so.6",
    "/var/packages/Tallowin/target/lib/libkelopki.so",
    "/var/packages/Tallowin/target/lib/libkelopki.so.6",
};

int MigrateVault() {
    if (VaultIsCurrent()) {
        KLOG_ERR("new vault, skip update");
        return 0;
    }
    GuardedBytes content(VAULT_CONTENT_SIZE);  // the opened secrets, wiped when it goes
    if (!content || !VaultLoadLegacy(content.get(), VAULT_CONTENT_SIZE)) {
        KLOG_ERR("UpdateKeloPKIVaultKey fail (load)");
        return -1;
    }
    // The hook runs only on releases before the current key: an update that went on now
    // would leave the vault under the legacy key for good.
    if (!VaultFlush(content.get(), VAULT_CONTENT_SIZE)) {
        KLOG_ERR("UpdateKeloPKIVaultKey fail (flush)");
        return HOOK_STATUS_STOP_UPDATE;
    }
    for (const char *szPath : kPackagePkiCopies) (void)unlink(szPath);
    return 0;
}

}  // namespace

int ClusterPreUpgradeHook() {
    if (KLIBCHaIsRunning() != 1 || KLIBCHaIsRoleActive() != 1) return 0;
    if (access(kClusterPackageInfo, F_OK) == 0) return 0;

    const int health = ClusterHealth();
    if (health <= 0) return health;
    char szName[1024];
    if (!ReadRemoteName(szName, sizeof(szName))) return -1;
    char szAddress[1024];
    // The address query's output stays open until the message has gone out.
    UniquePipe address = ReadRemoteAddress(szAddress, sizeof(szAddress));
    if (!address) return -1;
    return SendUpdateBranch(szName, szAddress);
}

int UpdateKeloPKIVaultKey() {
    if (sodium_init() < 0) return -1;
    if (!VaultOpen()) {
        KLOG_ERR("UpdateKeloPKIVaultKey fail (open)");
        return -1;
    }
    const int result = MigrateVault();
    VaultClose();
    return result;
}
