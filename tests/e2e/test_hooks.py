"""The version hooks (-k pre, -k post): the runner, the cluster pre-upgrade hook and
the key-vault re-seal, with the real updater in a simulated appliance."""

import os
import subprocess
import unittest

from harness import ApplianceTestCase

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
EVENT_SCRIPT = "/tmp/ha/handle_ais.sh"
EVENT_SCRIPT_TEXT = ('#!/bin/sh\ncase "$1" in\n"START")\n    start\n;;\n"STRUCT  ")\n    structure\n;;\n'
                     '"STOP")\n    stop\n;;\nesac\n')
VAULT_LINE = "execute hook action for version: 23722"
INTERRUPTED = "upgrade flow is interruptted by hard type pre-hook, err=255"


def golden(name):
    with open(os.path.join(GOLDEN, name)) as source:
        return source.read()


class HooksTestCase(ApplianceTestCase):
    def hooks(self, phase):
        result = self.updater("-k", phase)
        # The hooks report through the system log and their status only.
        self.assertFalse(self.appliance.exists("/tmp/update.progress"))
        return result


class Runner(HooksTestCase):
    def test_vault_hook_applies_up_to_its_build(self):
        for build, runs in ((23722, True), (23723, False), (1, True)):
            with self.subTest(build=build):
                self.appliance.set_system_version(buildnumber=build)
                self.syslog_before = len(self.appliance.syslog_lines())
                result = self.hooks("pre")
                self.assertEqual(result.returncode, 0)
                lines = [line.text for line in self.appliance.syslog_lines()[self.syslog_before:]]
                self.assertEqual(any(VAULT_LINE in line for line in lines), runs, lines)

    def test_failing_vault_hook_is_soft(self):
        # No boot partitions: the vault cannot be opened, and the update may still go on.
        result = self.hooks("pre")
        self.assertEqual(result.returncode, 0)
        self.assertLogged("UpdateKeloPKIVaultKey fail (open)")
        self.assertLogged("failed to execute action: 23722")
        self.assertFalse(self.syslog_with("interruptted"))

    def test_failing_cluster_hook_stops_the_update_before_later_hooks(self):
        self.appliance.make_cluster_node()
        self.appliance.set_cluster_answers(status=None)
        result = self.hooks("pre")
        self.assertEqual(result.returncode, 255)
        texts = self.appliance.syslog_texts()
        failed = next(i for i, text in enumerate(texts) if "failed to execute action: 0" in text)
        self.assertIn(INTERRUPTED, texts[failed + 1])
        self.assertFalse(self.syslog_with(VAULT_LINE))

    def test_killed_hook_counts_as_failed(self):
        # The cluster tool takes its caller, the cluster hook's child, down with it.
        self.appliance.make_cluster_node()
        self.appliance.install_program("/usr/kelo/keloha/sbin/keloha", "#!/bin/sh\nkill -KILL $PPID\nexit 0\n")
        result = self.hooks("pre")
        self.assertEqual(result.returncode, 128 + 9)
        self.assertLogged("upgrade flow is interruptted by hard type pre-hook, err=137")
        self.assertFalse(self.syslog_with(VAULT_LINE))

    def test_post_hooks_end_with_0(self):
        self.appliance.set_system_version(buildnumber=1)
        self.appliance.make_cluster_node()
        self.appliance.set_cluster_answers(status=None)  # would fail the cluster pre-hook
        result = self.hooks("post")
        self.assertEqual(result.returncode, 0)
        self.assertFalse(self.syslog_with("failed"))
        self.assertEqual(self.appliance.calls("/usr/kelo/keloha/sbin/keloha"), [])

    def test_unreadable_build_number_runs_every_hook(self):
        for name, prepare in (("missing file", lambda: self.appliance.remove("/etc.defaults/VERSION")),
                              ("too long", lambda: self.appliance.set_system_version(buildnumber="1" * 16))):
            with self.subTest(name):
                prepare()
                before = len(self.appliance.syslog_lines())
                self.assertEqual(self.hooks("pre").returncode, 0)
                texts = self.appliance.syslog_texts()[before:]
                self.assertTrue(any("Failed to get buildnum from /etc.defaults/VERSION" in t for t in texts), texts)
                self.assertTrue(any(VAULT_LINE in t for t in texts), texts)


class ClusterHook(HooksTestCase):
    """An active, healthy cluster node whose peer is "nas-b" at 169.254.1.2."""

    def setUp(self):
        super().setUp()
        self.appliance.set_system_version(buildnumber=23723)  # the vault hook stays out of the way
        self.appliance.make_cluster_node()
        self.appliance.set_cluster_answers(status="healthy\n", remote_name="nas-b\n", remote_drbdip="169.254.1.2")
        self.appliance.write(EVENT_SCRIPT, EVENT_SCRIPT_TEXT, 0o755)

    def rsync_calls(self):
        return self.appliance.calls("/usr/bin/rsync")

    def crm_calls(self):
        return self.appliance.calls("/bin/crm_node")

    def edited_script(self):
        branch = golden("updt_pre_branch.txt")
        return EVENT_SCRIPT_TEXT.replace('"STRUCT  ")\n', branch + '"STRUCT  ")\n')

    def test_active_healthy_node_sends_the_update_branch(self):
        result = self.hooks("pre")
        self.assertEqual(result.returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.read(EVENT_SCRIPT), self.edited_script())
        self.assertEqual(self.rsync_calls(), [
            "--port=874 -ltsRcp --password-file=/usr/kelo/keloha/etc/confsync/rsync.pw /tmp/ha/handle_ais.sh "
            "root@169.254.1.2::keloha_root"])
        self.assertEqual(self.crm_calls(), ["--node=nas-b --mesg=UPDT_PRE"])

    def test_edit_matches_gnu_sed_on_the_same_script(self):
        # The inserted branch, resolved as the stream editor reads its "i" text.
        lines = golden("updt_pre_branch.txt").splitlines()
        expression = '/"STRUCT  ")/ i ' + "\\n".join(line.replace("\\", "\\\\") for line in lines)
        self.assertEqual(len(expression), 567)
        reference = self.appliance.host_path("/tmp/reference.sh")
        with open(reference, "w") as out:
            out.write(EVENT_SCRIPT_TEXT)
        subprocess.run(["sed", "-i", expression, reference], check=True)
        self.assertEqual(self.hooks("pre").returncode, 0)
        with open(reference) as edited:
            self.assertEqual(self.appliance.read(EVENT_SCRIPT), edited.read())

    def test_nothing_runs_where_the_hook_does_not_apply(self):
        cases = [
            ("cluster not running", lambda: self.appliance.remove("/tmp/.ha.running"), None),
            ("passive node", lambda: self.appliance.make_cluster_node(active=False), None),
            ("cluster package installed", lambda: self.appliance.write("/var/packages/Harbane/INFO", "x"), None),
            ("not healthy", lambda: self.appliance.set_cluster_answers(status="degraded\n"),
             "HA is not healthy(degraded), skip run pre hook"),
            ("status cut at 63 characters", lambda: self.appliance.set_cluster_answers(status="h" * 100 + "\n"),
             "HA is not healthy(%s), skip run pre hook" % ("h" * 63)),
        ]
        for name, prepare, line in cases:
            with self.subTest(name):
                self.setUp()
                prepare()
                self.assertEqual(self.hooks("pre").returncode, 0)
                self.assertEqual(self.appliance.read(EVENT_SCRIPT), EVENT_SCRIPT_TEXT)
                self.assertEqual(self.rsync_calls() + self.crm_calls(), [])
                if line:
                    self.assertLogged(line)
                else:
                    self.assertEqual(self.appliance.calls("/usr/kelo/keloha/sbin/keloha"), [])

    def test_each_failing_step_stops_the_update(self):
        cases = [
            ("no status", lambda: self.appliance.set_cluster_answers(status=None), "Failed to get HA status"),
            ("empty status", lambda: self.appliance.set_cluster_answers(status=""), "Failed to get HA status"),
            ("no name", lambda: self.appliance.set_cluster_answers(remote_name=None),
             "Failed to get remote host name"),
            ("blank name", lambda: self.appliance.set_cluster_answers(remote_name=" \n"),
             "Failed to get remote host name"),
            ("no address", lambda: self.appliance.set_cluster_answers(remote_drbdip=None),
             "Failed to get remote drbd ip"),
            ("empty address", lambda: self.appliance.set_cluster_answers(remote_drbdip=""),
             "Failed to get remote drbd ip"),
            ("blank address", lambda: self.appliance.set_cluster_answers(remote_drbdip=" \t\n"),
             "Failed to get remote drbd ip"),
            ("sed killed", lambda: self.appliance.inject_fault("/bin/sed", signal_name="KILL"),
             "Failed to sed file: /tmp/ha/handle_ais.sh"),
            ("sed cannot be started", lambda: self.appliance.inject_fault("/bin/sed", exit_status=255),
             "Failed to sed file: /tmp/ha/handle_ais.sh"),
            ("crm_node cannot be started", lambda: self.appliance.set_standin_result("/bin/crm_node", 255),
             "Failed to send ais to remote"),
            ("rsync fails", lambda: self.appliance.set_standin_result("/usr/bin/rsync", 1),
             "Failed to sync the updated handle ais file to remote"),
            ("crm_node killed", lambda: self.appliance.inject_fault("/bin/crm_node", signal_name="KILL"),
             "Failed to send ais to remote"),
        ]
        for name, prepare, line in cases:
            with self.subTest(name):
                self.setUp()
                prepare()
                result = self.hooks("pre")
                self.assertEqual(result.returncode, 255)
                self.assertLogged(line)
                self.assertLogged(INTERRUPTED)

    def test_failed_copy_leaves_the_script_edited_and_sends_nothing(self):
        self.appliance.set_standin_result("/usr/bin/rsync", 12)
        self.assertEqual(self.hooks("pre").returncode, 255)
        self.assertEqual(self.appliance.read(EVENT_SCRIPT), self.edited_script())
        self.assertEqual(self.crm_calls(), [])

    def test_programs_that_end_normally_with_a_status_do_not_fail_the_hook(self):
        self.appliance.inject_fault("/bin/sed", exit_status=4)
        self.appliance.set_standin_result("/bin/crm_node", 1)
        self.assertEqual(self.hooks("pre").returncode, 0)
        self.assertEqual(len(self.crm_calls()), 1)

    def test_peer_words_are_cut_not_overrun(self):
        name, address = "n" * 1500, "10.0.0." + "9" * 1500
        self.appliance.set_cluster_answers(remote_name=name + "\n", remote_drbdip=address)
        self.assertEqual(self.hooks("pre").returncode, 0)
        self.assertEqual(self.crm_calls(), [f"--node={name[:1023]} --mesg=UPDT_PRE"])
        destination = self.rsync_calls()[0].split()[-1]
        self.assertEqual(destination, ("root@" + address[:1023] + "::keloha_root")[:1023])

    def test_the_address_line_end_never_reaches_rsync(self):
        self.appliance.set_cluster_answers(remote_drbdip=" 169.254.1.2 \n")
        self.assertEqual(self.hooks("pre").returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.rsync_calls()[0].split(" ")[-1], "root@169.254.1.2::keloha_root")

    def test_a_retried_hook_inserts_the_branch_once(self):
        for _ in range(2):
            self.assertEqual(self.hooks("pre").returncode, 0, self.appliance.syslog_texts())
        self.assertEqual(self.appliance.read(EVENT_SCRIPT), self.edited_script())
        self.assertEqual(len(self.crm_calls()), 2)

    def test_peer_address_reaches_rsync_as_one_argument(self):
        # The address comes from another program: no shell may split it or run a part of it.
        self.appliance.set_cluster_answers(remote_drbdip="10.0.0.2;touch /tmp/injected")
        self.assertEqual(self.hooks("pre").returncode, 0)
        self.assertFalse(self.appliance.exists("/tmp/injected"))
        self.assertTrue(self.rsync_calls()[0].endswith(" root@10.0.0.2;touch /tmp/injected::keloha_root"))


if __name__ == "__main__":
    unittest.main()
