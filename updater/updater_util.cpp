// The web UI's compatibility pre-check (-p): whether the update may go ahead, and why
// not, in the user's language. The answer goes to "/tmp/customized_reason": "can_continue"
// ("no" blocks, "yes" may go on) and "reason", an HTML fragment of localized texts.
#include <libgen.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "klibc.h"
#include "owners.h"
#include "storage.h"
#include "updater_checks.h"
#include "updater_settings.h"
#include "updater_version.h"

namespace {

constexpr const char *kAnswerFile = "/tmp/customized_reason";
constexpr int kReported = 62;
constexpr int kLastBuildBlockedByVersion = 7320;
constexpr int kLastBuildWithLdapBlock = 15016;
constexpr uint64_t kLunVolumeFullBytes = 104857600;
constexpr size_t kTextSize = 512;
constexpr size_t kReasonSize = 8192;
constexpr size_t kMaxLangCode = 7;

struct Package {
    const char *id;
    const char *name;  // as the user sees it
};
constexpr Package kIncompatible[] = {{"Brisken", "Brisken"}, {"Velmoor", "Velmoor"}, {"Pelucid", "Pelucid"}};
constexpr Package kNeverSupported[] = {
    {"Gorvane", "Gorvane"}, {"Tiberune", "Tiberune"}, {"Halvaro", "Hal Varo"},
    {"Senwick", "Sen Wick"}, {"Dralimon", "Dra Limon"},
};
constexpr const char *kHaConflicts[] = {"Marnova", "Tresilo", "Quenpost-Server", "Ombrasta"};
constexpr const char *kOfficeInfo = "/var/packages/Cellune/INFO";
constexpr const char *kFileSyncInfo = "/var/packages/Nimbrel/INFO";

// ---- Texts -------------------------------------------------------------------------

// A package without its version text must still block: the release is below the floor
// whatever the texts say.
constexpr const char *kNotEnoughVersionText = "Please upgrade to %s first.";

// Cuts the text to at most cbMax bytes, never inside a UTF-8 character: the UI shows
// the answer as UTF-8.
void CutAtCharacter(std::string &text, size_t cbMax) {
    if (text.size() <= cbMax) return;
    size_t cut = cbMax;
    // At most three continuation bytes end a character; beyond that the text is no UTF-8.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = cbMax;
    text.resize(cut);
}

// The directory part of the program path as invoked ("updater" alone gives ".").
std::string ProgramDirectory() {
    char szCopy[sizeof(g_settings.szProgramPath)];
    KLIBIStrCopy(szCopy, sizeof(szCopy), g_settings.szProgramPath);
    return dirname(szCopy);
}

class Strings {
public:
    explicit Strings(const std::string &dir) {
        (void)snprintf(szPath_, sizeof(szPath_), "%s/texts/%s/strings", dir.c_str(), g_settings.szLangCode);
    }
    const char *path() const { return szPath_; }
    bool Usable() const {
        if (!IsPlainLangCode(g_settings.szLangCode)) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, false);
        if (KLIBCFileIsRegular(szPath_) != 1) return KLIB_FAIL(KLIB_ERR_NOT_EXIST, false);
        return true;
    }
    // The text of a key, cut at kTextSize - 1 bytes; a missing one is empty.
    std::string Text(const char *szKey) const {
        const int cbNeeded = KLIBCFileGetKeyValue(szPath_, szKey, nullptr, 0, 0);
        if (cbNeeded <= 0) {
            KLOG_ERR("Failed to find key " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
            return "";
        }
        std::string text(static_cast<size_t>(cbNeeded), '\0');
        if (KLIBCFileGetKeyValue(szPath_, szKey, text.data(), cbNeeded, 0) <= 0) {
            KLOG_ERR("Failed to find key " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
            return "";
        }
        text.resize(strlen(text.c_str()));
        CutAtCharacter(text, kTextSize - 1);
        return text;
    }

private:
    char szPath_[1024];
};

std::string Bounded(std::string text, size_t cbLimit) {
    CutAtCharacter(text, cbLimit - 1);
    return text;
}

// ---- The answer file ----------------------------------------------------------------

// The UI acts on "can_continue": the answer goes only into a file of our own (the setter
// keeps the owner of the file it finds), made fresh if another user put one there since
// the check removed the last answer.
void SetAnswer(const char *szKey, const std::string &value) {
    const UniqueFd own(KLIBCFileOpenOwn(kAnswerFile, 0644));
    if (!own || KLIBCFileSetKeyValue(kAnswerFile, szKey, value.c_str(), nullptr) < 0) {
        KLOG_ERR("Failed to set key value " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
    }
}

void WriteAnswer(bool blCanContinue, const std::string &reason) {
    SetAnswer("can_continue", blCanContinue ? "yes" : "no");
    SetAnswer("reason", reason);
}

// A hard block: the answer says "no" with the reason; the step's line follows.
int Block(const std::string &reason) {
    WriteAnswer(false, reason);
    return kReported;
}

// ---- Hard checks ----------------------------------------------------------------------

// The running system's record; when it cannot be read, its line and the step's.
bool ReadRunningSystem(SystemVersion *pSystem, const char *szStep) {
    int error = 0;
    if (ReadSystemVersion("/", pSystem, &error) == 0) return true;
    KLOG_ERR("Failed to get system info, errorNum = %d", error);
    KLOG_ERR("%s", szStep);
    return false;
}

// 0 to go on, kReported when the check ends here.
int CheckVersion(const Strings &strings) {
    SystemVersion system{};
    if (!ReadRunningSystem(&system, "Failed to parse version to update")) return kReported;
    if (system.buildnumber > kLastBuildBlockedByVersion) return 0;
    KLOG_ERR("orgKOSVersion=%d", system.versioncode);
    std::string text = strings.Text("not_enough_version");
    if (text.empty()) text = kNotEnoughVersionText;
    char szLabel[128];
    (void)snprintf(szLabel, sizeof(szLabel), "%s %s", system.os_name, IntermediateReleaseLabel(system));
    WriteAnswer(false, FillOneString(text, szLabel, kReasonSize));
    KLOG_ERR("Version not enough");
    return kReported;
}

// Whether a LUN file on the volume lists at least one LUN. -1 when no list could be made.
int HasLuns(const char *szFile) {
    if (KLIBCFileIsRegular(szFile) != 1) return 0;
    SzListOwner sections(KLIBCSzListAlloc(1024));
    if (!sections) {
        KLOG_ERR("Failed to allocate memory for list. " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return -1;
    }
    return FileEnumSection(szFile, sections.addr()) > 0 ? 1 : 0;
}

// iSCSI LUNs on a nearly full volume would stop with the update.
int CheckLunVolumes(const Strings &strings) {
    std::unique_ptr<VOL_INFO, void (*)(VOL_INFO *)> volumes(
        VolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0), VolumeInfoListFree);
    for (const VOL_INFO *pVolume = volumes.get(); pVolume; pVolume = pVolume->next) {
        if (FSGetFSAvailSize(pVolume->path) > kLunVolumeFullBytes) continue;
        int luns = 0;
        for (const char *szFile : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
            char szPath[1024];
            (void)snprintf(szPath, sizeof(szPath), szFile, pVolume->path);
            luns = HasLuns(szPath);
            if (luns != 0) break;
        }
        if (luns < 0) {
            KLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
            return kReported;
        }
        if (luns == 0) continue;
        KLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", pVolume->path);
        char szReason[kReasonSize];
        (void)snprintf(szReason, sizeof(szReason), "%s<br>[%s]", strings.Text("full_volume_desc").c_str(),
                       pVolume->path);
        volumes.reset();
        const int result = Block(szReason);
        KLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return result;
    }
    return 0;
}

int CheckLdapOnCluster(const Strings &strings) {
    SystemVersion system{};
    if (!ReadRunningSystem(&system, "Failed to check ldap server enable state.")) return kReported;
    if (system.buildnumber > kLastBuildWithLdapBlock || !ServiceIsEnabled("ldap-server")) return 0;
    const int result = Block(Bounded(strings.Text("ldap_with_kha_desc") + "<br>", kReasonSize));
    KLOG_ERR("Failed to check ldap server enable state.");
    return result;
}

// Packages that the cluster feature cannot carry, by the package tool's answer.
int CheckClusterConflicts(const Strings &strings) {
    std::string installed;
    for (const char *szId : kHaConflicts) {
        if (KLIBCProcRun("/usr/kelo/bin/kelopkg", "version", szId) != 0) continue;
        installed += installed.empty() ? szId : std::string(", ") + szId;
    }
    installed = Bounded(installed, 512);
    if (installed.empty()) return 0;
    const int result = Block(FillOneString(strings.Text("not_supported_pkg_for_kha"), installed.c_str(), 512));
    KLOG_ERR("Failed to check if any conflict pkg exists.");
    return result;
}

int CheckDisasterRecovery(const Strings &strings) {
    if (!KLIBCConfSystemDRRunning() || KLIBCFileExists("/tmp/.skip_dr_upgrade_check", false)) return 0;
    const int result = Block(Bounded(strings.Text("block_new_kos_dr_desc") + "<br>", kReasonSize));
    KLOG_ERR("Failed to upgrade due to some reason in ZTDR.");
    return result;
}

// ---- Soft warnings ----------------------------------------------------------------------

// Adds the list item of every enabled package of a table.
void ListEnabled(const Package *pTable, size_t count, SzListOwner &items) {
    for (size_t i = 0; i < count; ++i) {
        char szEnabled[512];
        (void)snprintf(szEnabled, sizeof(szEnabled), "/var/packages/%s/enabled", pTable[i].id);
        if (KLIBCFileIsRegular(szEnabled) != 1) continue;
        char szItem[1024];
        (void)snprintf(szItem, sizeof(szItem), "<li style=\"list-style-position: inside;\">%s</li>", pTable[i].name);
        if (KLIBCSzListPush(items.addr(), szItem) < 0) KLOG_ERR("Failed to append %s to list", szItem);
    }
}

// The items of a list joined; a list too long for 2048 bytes keeps the items that fit.
std::string JoinItems(const SzListOwner &items, const char *szFailure) {
    char szJoined[2048];
    if (KLIBCSzListDump2Str(items.get(), "", szJoined, sizeof(szJoined)) < 0) KLOG_ERR("%s", szFailure);
    return szJoined;
}

// Part A: incompatible and never-supported packages that are enabled.
std::string PackageWarnings(const Strings &strings, const SzListOwner &incompatible, const SzListOwner &never) {
    const bool blIncompatible = incompatible.get()->nItem > 0, blNever = never.get()->nItem > 0;
    if (!blIncompatible && !blNever) return "";
    const std::string incompatibleText = strings.Text("incompatible_desc");
    const std::string neverText = strings.Text("never_support_desc");
    const std::string incompatibleItems = JoinItems(incompatible, "Failed to dump incompatible list to string");
    const std::string neverItems = JoinItems(never, "Failed to dump never_support list to string");
    std::string warning;
    if (blIncompatible) warning += incompatibleText + incompatibleItems + "<br>";
    if (blNever) warning += neverText + neverItems + "<br>";
    return Bounded(warning, kReasonSize);
}

// Part B: room for twice the packages on an internal volume.
std::string VolumeWarning(const Strings &strings, const UpdateVersion &update) {
    bool blListed = false;
    if (CheckInternalVolumeSpace("CheckPackageSizeFullVolume", SaturatingMul(2, update.packageextractsize),
                                 &blListed)) return "";
    return Bounded(strings.Text("full_volume_desc") + "<br>", kReasonSize);
}

// Part C: office packages before 3.0 are replaced by the update.
std::string OfficeWarning(const Strings &strings) {
    if (!KLIBCFileExists(kOfficeInfo, true)) return "";
    char szVersion[32] = "";
    if (KLIBCFileGetKeyValue(kOfficeInfo, "version", szVersion, sizeof(szVersion), 0) < 0) {
        KLOG_ERR("Failed to get Office version " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
    }
    SzListOwner pieces(KLIBCSzListAlloc(32));
    if (!pieces) {
        KLOG_ERR("Failed to allocate memory " KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
        return "";
    }
    if (KLIBCStrTok(szVersion, ".", pieces.addr()) < 0) {
        KLOG_ERR("Failed to get Office token from %s. " KLIB_ERR_TRIPLE, kOfficeInfo, KLIB_ERR_TRIPLE_ARGS);
        return "";
    }
    if (pieces.get()->nItem == 0) {
        KLOG_ERR("Failed to get Office version from %s", kOfficeInfo);
        return "";
    }
    const long major = strtol(KLIBCSzListGet(pieces.get(), 0), nullptr, 10);
    if (major == 0 || major > 2) return "";
    const char *szKey =
        KLIBCFileIsRegular(kFileSyncInfo) == 1 ? "update_to_office3_and_replace_cloud" : "update_to_office3";
    return Bounded(strings.Text(szKey) + "<br>", kReasonSize);
}

int SoftCheckFailed() {
    KLOG_ERR("soft check failed");
    return kReported;
}

int GatherWarnings(const Strings &strings, const std::string &programDir) {
    SzListOwner incompatible(KLIBCSzListAlloc(512));
    SzListOwner never(KLIBCSzListAlloc(512));
    if (!incompatible || !never) {
        KLOG_ERR("Failed to allocate list");
        return SoftCheckFailed();
    }
    ListEnabled(kIncompatible, std::size(kIncompatible), incompatible);
    ListEnabled(kNeverSupported, std::size(kNeverSupported), never);
    const std::string packages = PackageWarnings(strings, incompatible, never);

    UpdateVersion update{};
    int error = 0;
    if (ReadUpdateVersion(programDir.c_str(), &update, &error) != 0) {
        KLOG_ERR("Failed to get patch info, errorNum = %d", error);
        return SoftCheckFailed();
    }
    const std::string reason = Bounded(packages + VolumeWarning(strings, update) + OfficeWarning(strings), kReasonSize);
    WriteAnswer(true, reason);
    if (reason.empty()) return 0;
    KLOG_ERR("Inform user or block update flow");
    return kReported;
}

}  // namespace

bool IsPlainLangCode(const char *szCode) {
    const size_t length = strnlen(szCode, kMaxLangCode + 1);
    if (length == 0 || length > kMaxLangCode) return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(szCode[i]);
        if (!isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

std::string FillOneString(const std::string &format, const char *szArg, size_t cbLimit) {
    std::string out;
    const size_t at = format.find("%s");
    out = at == std::string::npos ? format : format.substr(0, at) + szArg + format.substr(at + 2);
    CutAtCharacter(out, cbLimit - 1);
    return out;
}

int CheckPackageSizeFullVolume() {
    if (KLIBCHaIsRunning() && !KLIBCHaIsRoleActive()) return 0;

    const std::string programDir = ProgramDirectory();
    const Strings strings(programDir);
    (void)unlink(kAnswerFile);
    if (!strings.Usable()) {
        KLOG_ERR("Failed to get strings! %s" KLIB_ERR_TRIPLE, strings.path(), KLIB_ERR_TRIPLE_ARGS);
        return kReported;
    }
    int result = CheckVersion(strings);
    if (result == 0) result = CheckLunVolumes(strings);
    if (result == 0 && KLIBCHaIsRunning()) result = CheckLdapOnCluster(strings);
    if (result == 0 && KLIBCHaIsRunning()) result = CheckClusterConflicts(strings);
    if (result == 0) result = CheckDisasterRecovery(strings);
    if (result != 0) return result;
    return GatherWarnings(strings, programDir);
}
