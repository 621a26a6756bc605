// Completion of a full update: the database dump of old releases and the final records.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "klibc.h"
#include "owners.h"
#include "updater_exec.h"
#include "updater_version.h"
#include "updater_report.h"
#include "updater_settings.h"
#include "updater_stage.h"

namespace {

constexpr const char *kDumpScript = "/tmp/.@DDPGDUMP.sh";
constexpr int kLastBuildWithDump = 5873;
constexpr const char *kCompletedText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Dumps all databases with the old release's server, for the new release to load.
constexpr char kDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof(kDumpScriptText) - 1 == 431, "the dump script is 431 bytes");

// The script is created fresh and owner-only: a file or link left at the fixed
// path by someone else is removed first, never written through.
// A script cut short could start the database and never stop it: it runs only whole.
bool WriteDumpScript() {
    UniqueFd fd(KLIBCFileCreateFresh(kDumpScript, 0700));
    if (!fd) {
        KLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    if (KLIBCFileWriteAll(fd.get(), kDumpScriptText, sizeof(kDumpScriptText) - 1) != 0 || close(fd.release()) != 0) {
        KLOG_ERR("failed to write script for upgrading PostgreSQL [%m]");
        return false;
    }
    return true;
}

void DumpDatabase() {
    char szBuild[256] = "";
    if (ReadInstalledBuildNumber(szBuild, sizeof(szBuild)) < 0) {
        KLOG_ERR("Failed to get build number");
        (void)unlink(kDumpScript);
        KLOG_ERR("Failed to dump pgsql database.");
        return;
    }
    if (strtol(szBuild, nullptr, 10) > kLastBuildWithDump) {
        (void)unlink(kDumpScript);  // a leftover of an earlier run
        return;
    }
    if (!WriteDumpScript()) {
        (void)unlink(kDumpScript);
        KLOG_ERR("Failed to dump pgsql database.");
        return;
    }
    if (access(kDumpScript, F_OK) == 0 && KLIBCProcRun("/bin/sh", kDumpScript) == 0) {
        (void)unlink(kDumpScript);
        return;
    }
    KLOG_ERR("failed to dump database" KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
    (void)unlink(kDumpScript);
    KLOG_ERR("Failed to dump pgsql database.");
}

}  // namespace

void RunPostAction(FullRun &run) {
    WriteProgress('C', 100);
    KLOG_ERR("==== Finish updater post-action ====");
    DumpDatabase();
    run.letter = run.options.blAltCompletion ? 'S' : 'R';
    WriteProgress(run.letter, 0);
    KLOG_ERR("%s", kCompletedText);
    AppendUpdateLog(kCompletedText);
    run.error = 0;
}
