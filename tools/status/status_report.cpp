// What the inspection found, as findings, and how they are shown: an aligned summary, or
// JSON for a script.
#include <cstdio>
#include <string>

#include "owners.h"
#include "status.h"

namespace {

// Written as "schema" in the JSON answer, so a script can tell which shape it reads.
constexpr int kSchema = 1;

// Length of the valid UTF-8 sequence at p (of cb bytes), 0 when there is none.
size_t Utf8Length(const unsigned char *p, size_t cb) {
    // The lead byte tells the length: below 0x80 one, 110xxxxx two, 1110xxxx three, 11110xxx four;
    // anything else cannot lead and gives 0.
    const size_t length = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text is refused, so the loops below never read past cb
    // bytes.
    if (length == 0 || length > cb) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    // The lead byte keeps its payload bits (0x7F >> 2 is 0x1F): C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    unsigned codepoint = length == 1 ? p[0] : p[0] & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) codepoint = (codepoint << 6) | (p[i] & 0x3F);
    // The smallest code point each length may carry; less is an overlong form: C0 80 decodes to 0
    // and is refused.
    static constexpr unsigned kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Above 0x10FFFF and the surrogates 0xD800 to 0xDFFF count as invalid bytes too.
    if (codepoint < kShortest[length] || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return 0;
    return length;
}

// Text from outside as it may reach a terminal or a JSON reader: control characters
// (C0, DEL and C1) and bytes that are no UTF-8 shown as \xNN.
std::string Printable(const std::string &text) {
    std::string shown;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8Length(p + i, text.size() - i);
        // C1 controls U+0080 to U+009F arrive as C2 80 to C2 9F, hence the test on a C2 lead and a
        // second byte below A0.
        const bool blControl = length == 1 ? (p[i] < 0x20 || p[i] == 0x7F) : length == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0;
        // Only the offending byte is escaped and the scan steps by one, so bytes FF 41 show as the
        // escape of FF followed by A.
        if (length == 0 || blControl) {
            char szEscape[8];
            (void)snprintf(szEscape, sizeof(szEscape), "\\x%02X", p[i]);
            shown += szEscape;
            i += 1;
            continue;
        }
        shown.append(text, i, length);
        i += length;
    }
    return shown;
}

std::string Joined(const std::vector<std::string> &items, const char *szSeparator) {
    std::string joined;
    // The separator precedes an item only once the result holds text: {"a", "b"} with ", " gives
    // "a, b"; no items give "".
    for (const std::string &item : items) joined += (joined.empty() ? "" : szSeparator) + item;
    return joined;
}

Finding BootImagesFinding(const ApplianceState &state) {
    const BootImages &boot2 = state.boot2;
    // The first check that holds answers: lock not taken (nothing read), mounted elsewhere, not
    // mountable; only then are verify, set and images used. The last field is the finding's code.
    if (!state.blLockTaken) return {"boot images", "not read", "an update holds the boot lock", "boot-images"};
    if (boot2.blBusy) return {"boot images", "busy", "/dev/keloboot2 is mounted where this tool cannot see it", "boot-images"};
    if (!boot2.blInspected) return {"boot images", "cannot be mounted", "/dev/keloboot2", "boot-images"};
    std::string verified = boot2.verify == 0 ? "verify" : "do not verify (" + ResultCode(boot2.verify) + ")";
    // Such images still count as verifying in Decide when the last run completed, so the match is
    // said.
    if (boot2.verify != 0 && boot2.blPackageLines) verified += " against their own list, but match the package's lines";
    const std::string through = boot2.seenThrough.empty() ? "" : " (read through its mount at " + boot2.seenThrough + ")";
    return {"boot images", verified + ", " + boot2.set,
            "/dev/keloboot2" + through + ": " + Joined(boot2.images, " ") +
                "; the set is told by the lists of the update package, the backup and the migration copy",
            "boot-images"};
}

// Busy comes before not inspected, so a partition mounted elsewhere reads as busy; unlike the boot
// images this needs no boot lock.
Finding LoaderFinding(const ApplianceState &state) {
    if (state.blFactoryBusy) return {"boot loader", "busy", "/dev/keloboot1 is mounted where this tool cannot see it", "boot-loader"};
    if (!state.blFactoryInspected) return {"boot loader", "not read", "/dev/keloboot1", "boot-loader"};
    std::string verified = state.loaderVerify == 0 ? "its list verifies" : "its list does not verify (" +
                                                                             ResultCode(state.loaderVerify) + ")";
    if (!state.loaderProblem.empty()) verified += ": " + state.loaderProblem;
    return {"boot loader", "version " + state.loaderVersion + ", " + verified,
            "/dev/keloboot1: GRUB_VER, boot/grub/checksum.kelo", "boot-loader"};
}

Finding StagedFinding(const ApplianceState &state) {
    // Later parts follow in a fixed order, each only when it has something to say; an empty
    // archive reads "nothing".
    std::string found = state.archive.empty() ? "nothing" : state.archive + ", " + state.archiveCheck;
    if (!state.blArchiveIsPackages) found += ", not the update package's archive";
    if (!state.unstaged.empty()) found += "; still in the update directory: " + Joined(state.unstaged, " ");
    if (!state.inconsistencies.empty()) found += "; inconsistent: " + Joined(state.inconsistencies, ", ");
    if (state.blStrayList) found += "; a list left without an archive (harmless)";
    const std::string companions = state.companions.empty() ? "no companions" : Joined(state.companions, " ");
    return {"staged for the next boot", found,
            state.volume + ": " + companions + "; the line checked with /usr/bin/cksum -o 3", "staged"};
}

Finding BackupFinding(const ApplianceState &state) {
    // Only "complete" and "incomplete" get a note, the latter its result code; any other text
    // stands as it is.
    std::string found = state.backup;
    if (state.backup == "complete") found += " (a verifying old set)";
    if (state.backup == "incomplete") found += " (" + ResultCode(state.backupVerify) + ")";
    return {"backup", found, state.volume + "/kelob@ckup against its checksum list", "backup"};
}

Finding LockFinding(const ApplianceState &state) {
    const std::string semaphore = state.semaphore < 0 ? "absent" : std::to_string(state.semaphore);
    return {"boot lock", "semaphore " + semaphore + ", reference count " + state.referenceCount,
            std::string("an updater process is ") + (state.blUpdaterAlive ? "alive" : "not running") +
                "; the lock was " + (state.blLockTaken ? "taken for this reading" : "held by another process"),
            "boot-lock"};
}

Finding VaultFinding(const ApplianceState &state) {
    // Reported only when this reading took the lock and mounted /dev/keloboot2; a negative
    // vaultSize means no Sone.9.
    if (!state.blLockTaken || !state.boot2.blInspected) return {"vault", "not read", "Sone.9", "vault"};
    return {"vault", state.vault,
            state.vaultSize < 0 ? "no Sone.9 on /dev/keloboot2"
                                : "Sone.9 on /dev/keloboot2, " + std::to_string(state.vaultSize) + " bytes",
            "vault"};
}

}  // namespace

std::string ResultCode(int result) {
    char szCode[16];
    (void)snprintf(szCode, sizeof(szCode), "0x%04X", static_cast<unsigned>(result));
    return szCode;
}

// Nine findings in a fixed order that summary and JSON both keep; for the last outcome a progress
// record wins over the note.
std::vector<Finding> Findings(const ApplianceState &state) {
    return {
        {"installed release", state.release + (state.model.empty() ? "" : " (" + state.model + ")"),
         "/etc.defaults/VERSION, /etc.defaults/keloinfo.conf; the update package's: " +
             (state.packageRelease.empty() ? "not known" : state.packageRelease),
         "release"},
        BootImagesFinding(state),
        LoaderFinding(state),
        StagedFinding(state),
        BackupFinding(state),
        {"migration copy", state.migration, "the root partition's .kelo/patch against its list (updater -a)",
         "migration-copy"},
        LockFinding(state),
        VaultFinding(state),
        {"last outcome",
         state.lastProgress.empty() ? (state.progressNote.empty() ? "no progress record" : state.progressNote)
                                    : "progress " + state.lastProgress,
         state.logTail.empty() ? "no update log" : "update log: " + Joined(state.logTail, " | "), "last-outcome"},
    };
}

// Names are this file's literals and go out as they are; state, evidence and verdict texts pass
// through Printable. Evidence sits indented on its own line.
void PrintSummary(const std::vector<Finding> &findings, const Verdict &verdict) {
    for (const Finding &finding : findings) {
        printf("%-24s %s\n", finding.name.c_str(), Printable(finding.state).c_str());
        if (!finding.evidence.empty()) printf("%-24s   %s\n", "", Printable(finding.evidence).c_str());
    }
    printf("%-24s %s\n%-24s %s\n", "verdict", Printable(verdict.text).c_str(), "next step",
           Printable(verdict.nextStep).c_str());
}

void PrintJson(const std::vector<Finding> &findings, const Verdict &verdict) {
    // json-c's add calls hand each object to its parent, so once added pFindings and pVerdict hang
    // from the root that answer holds.
    JsonOwner answer(json_object_new_object());
    json_object *pFindings = json_object_new_array();
    for (const Finding &finding : findings) {
        json_object *pFinding = json_object_new_object();
        json_object_object_add(pFinding, "name", json_object_new_string(finding.name.c_str()));
        // Name and code are this program's own words; state, evidence and texts are made
        // printable, so controls reach JSON readers as \xNN text.
        json_object_object_add(pFinding, "state", json_object_new_string(Printable(finding.state).c_str()));
        json_object_object_add(pFinding, "evidence", json_object_new_string(Printable(finding.evidence).c_str()));
        json_object_object_add(pFinding, "code", json_object_new_string(finding.code.c_str()));
        json_object_array_add(pFindings, pFinding);
    }
    json_object *pVerdict = json_object_new_object();
    json_object_object_add(pVerdict, "code", json_object_new_string(verdict.code.c_str()));
    json_object_object_add(pVerdict, "text", json_object_new_string(Printable(verdict.text).c_str()));
    json_object_object_add(pVerdict, "next_step", json_object_new_string(Printable(verdict.nextStep).c_str()));
    json_object_object_add(pVerdict, "status", json_object_new_int(verdict.status));
    json_object_object_add(answer.get(), "schema", json_object_new_int(kSchema));
    json_object_object_add(answer.get(), "verdict", pVerdict);
    json_object_object_add(answer.get(), "findings", pFindings);
    // NOSLASHESCAPE keeps paths such as /dev/keloboot2 free of escaped slashes.
    printf("%s\n", json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}
