#!/usr/bin/env python3
"""A roll-out over a fleet of simulated desktops with ansible/playbooks/rollout.yml.

The fleet: one golden machine and 200 others, one machine file each, every host run through
ansible_connection local with 16 forks. Most machines are default desktops without a password;
a few carry the golden password already, one the wrong one, some have another BIOS level,
enhanced security, or a firmware that refuses the change request. The phases, in order:

  1. the capture alone: the golden file, and no fleet machine touched;
  2. --check --diff on the fresh fleet: every machine file byte-identical afterwards;
  3. the roll-out: the recap counts each host as expected, every failed host with the exit code
     tembra gives there, every other machine equal to the golden file by tembra-tool diff, and
     exactly the fields that phase 2's diffs named changed;
  4. the roll-out again: changed=0 everywhere and no machine restarted;
  5. a few hosts updated from their backup: back to their first state;
  6. no password, nor its encoding, in any output, log or result.

Exit 77 (ctest's skip) when ansible-playbook is not installed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

GOLDEN_PASSWORD = "13181e2d1f1421"  # seven scan codes, distinctive in any hex text
WRONG_PASSWORD = "10111213141516"
OTHER_LEVEL = "2C0106XEU"
REFUSED = 0x0004  # the change request's status: refused, nothing written
FORKS = 16

# (name, count, machine new options, changes to the machine file, expected exit code or None for
# success, password transition)
CLASSES = [
    ("plain", 180, [], {}, None, "installed"),
    ("same-password", 8, ["--password", GOLDEN_PASSWORD], {}, None, "unchanged"),
    ("wrong-password", 1, ["--password", WRONG_PASSWORD], {}, 9, None),
    ("other-level", 4, ["--level", OTHER_LEVEL], {}, 3, None),
    ("enhanced", 4, ["--enhanced-security"], {}, None, "installed"),
    ("refusing", 3, [], {"change_status": REFUSED}, 8, None),
]
GOLDEN_OPTIONS = ["--password", GOLDEN_PASSWORD, "--cmos", "14=07", "--cmos", "41=0c", "--cmos", "60=5a"]
GOLDEN_BOOT = "0201030480000000000000000000000000000000000000000000000000000000"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def flip_nibbles(code):
    v = code - 256 if code >= 128 else code
    high = (v >> 4) % 256
    low = (v * 16) % 256
    return ~((low + high) % 256) & 0xFF


def secret_patterns():
    """Each password as given and as the machine stores it, in any case, with or without
    separators between its bytes."""
    patterns = []
    for text in (GOLDEN_PASSWORD, WRONG_PASSWORD):
        codes = bytes.fromhex(text)
        for form in (codes, bytes(flip_nibbles(c) for c in codes)):
            pairs = ["%02x" % b for b in form]
            patterns.append(re.compile(r"[\s:,.-]?".join(pairs), re.IGNORECASE))
    return patterns


class Fleet:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.source = args.source
        self.hosts = {}  # name -> class tuple
        self.outputs = []  # every text an ansible run printed or logged
        self.run_no = 0

    def tool(self, *args, check_rc=True, cwd=None):
        p = subprocess.run([self.args.tool] + list(args), capture_output=True, text=True, cwd=cwd)
        if check_rc and p.returncode != 0:
            raise RuntimeError("tembra-tool %s: %d %s" % (" ".join(args), p.returncode, p.stderr))
        return p

    def machine(self, host):
        return os.path.join(self.work, "hosts", host, "machine.json")

    def make(self):
        os.makedirs(os.path.join(self.work, "hosts"))
        names = []
        for cls in CLASSES:
            for k in range(cls[1]):
                names.append((cls, "%s-%03d" % (cls[0], k)))
        for cls, host in names:
            os.makedirs(os.path.dirname(self.machine(host)))
            self.tool("machine", "new", self.machine(host), *cls[2])
            if cls[3]:
                self.edit(self.machine(host), lambda doc: doc.setdefault("firmware", {}).update(cls[3]))
            self.hosts[host] = cls
        golden = os.path.join(self.work, "golden-host", "machine.json")
        os.makedirs(os.path.dirname(golden))
        self.tool("machine", "new", golden, *GOLDEN_OPTIONS)
        self.edit(golden, lambda doc: doc.setdefault("firmware", {}).update(boot_sequence=GOLDEN_BOOT))
        self.golden_machine = golden
        self.golden_file = os.path.join(self.work, "controller", "golden.dat")

        inventory = {
            "all": {
                "vars": {
                    "ansible_connection": "local",
                    "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                    "tembra_password": GOLDEN_PASSWORD,
                    "tembra_golden_file": self.golden_file,
                },
                "children": {
                    "golden": {
                        "hosts": {
                            "golden": {
                                "tembra_machine": golden,
                                "tembra_capture_dest": os.path.join(self.work, "golden-host", "golden.dat"),
                            }
                        }
                    },
                    "fleet": {
                        "hosts": dict(
                            (
                                host,
                                {
                                    "tembra_machine": self.machine(host),
                                    "tembra_stage_dir": os.path.join(self.work, "hosts", host, "stage"),
                                    "tembra_backup_dir": os.path.join(self.work, "hosts", host, "backup"),
                                },
                            )
                            for host in self.hosts
                        )
                    },
                },
            }
        }
        self.inventory = os.path.join(self.work, "inventory.yml")
        with open(self.inventory, "w") as f:
            json.dump(inventory, f, indent=1)
        with open(os.path.join(self.work, "ansible.cfg"), "w") as f:
            f.write("[defaults]\nretry_files_enabled = false\n[connection]\npipelining = true\n")

    @staticmethod
    def edit(path, change):
        with open(path) as f:
            doc = json.load(f)
        change(doc)
        with open(path, "w") as f:
            json.dump(doc, f)

    def snapshot(self):
        """The bytes of every machine file."""
        paths = [self.machine(h) for h in self.hosts] + [self.golden_machine]
        return dict((p, open(p, "rb").read()) for p in paths)

    def show(self, host):
        return json.loads(self.tool("machine", "show", self.machine(host), "--json").stdout)

    def playbook(self, playbook, *extra):
        """Runs a playbook; its exit code, stdout and the recorded results, by host and task."""
        self.run_no += 1
        record = os.path.join(self.work, "record-%d.jsonl" % self.run_no)
        log = os.path.join(self.work, "ansible-%d.log" % self.run_no)
        tool_dir = os.path.dirname(os.path.abspath(self.args.tool))
        tembra_dir = os.path.dirname(os.path.abspath(self.args.tembra))
        env = dict(os.environ)
        env.update(
            PATH=tembra_dir + os.pathsep + tool_dir + os.pathsep + env.get("PATH", ""),
            ANSIBLE_CONFIG=os.path.join(self.work, "ansible.cfg"),
            ANSIBLE_COLLECTIONS_PATH=os.path.join(self.source, "ansible"),
            ANSIBLE_CALLBACK_PLUGINS=os.path.join(self.source, "tests", "ansible", "callback_plugins"),
            ANSIBLE_CALLBACKS_ENABLED="fleet_record",
            ANSIBLE_LOG_PATH=log,
            ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "tmp-local"),
            ANSIBLE_REMOTE_TEMP=os.path.join(self.work, "tmp-remote"),
            ANSIBLE_NOCOLOR="1",
            ANSIBLE_FORCE_COLOR="0",
            XDG_STATE_HOME=os.path.join(self.work, "state"),
            TEMBRA_FLEET_RECORD=record,
        )
        env.pop("TEMBRA_MACHINE", None)
        argv = ["ansible-playbook", "-i", self.inventory, "-f", str(FORKS), playbook] + list(extra)
        started = time.monotonic()
        p = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=self.work, stdin=subprocess.DEVNULL)
        seconds = time.monotonic() - started
        print("%s %s: exit %d in %.1f s" % (os.path.basename(playbook), " ".join(extra), p.returncode, seconds),
              flush=True)
        results = {}
        if os.path.exists(record):
            with open(record) as f:
                for line in f:
                    r = json.loads(line)
                    results.setdefault(r["host"], {})[r["task"]] = r
                    self.outputs.append(("record %d" % self.run_no, line))
        self.outputs.append(("stdout %d" % self.run_no, p.stdout))
        self.outputs.append(("stderr %d" % self.run_no, p.stderr))
        if os.path.exists(log):
            self.outputs.append(("log %d" % self.run_no, open(log).read()))
        return p, results

    @staticmethod
    def recap(stdout):
        counts = {}
        text = stdout.split("PLAY RECAP", 1)[-1]
        for m in re.finditer(r"^(\S+)\s*:\s*((?:\w+=\d+\s*)+)$", text, re.MULTILINE):
            counts[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2)))
        return counts


def expected_recap(cls, phase):
    """ok, changed, failed of a fleet host. The check play reads the machine, stages the file
    (under --check too, so in the check phase) and plans; the roll-out play updates (a preview
    under --check)."""
    staged = 1 if phase == "check" else 0
    if cls[4] is None:
        return dict(ok=4, changed=staged + (1 if phase in ("check", "first") else 0), failed=0)
    return dict(ok=2, changed=staged, failed=1)


def recap_matches(fleet, counts, phase, golden):
    for host, cls in fleet.hosts.items():
        want = expected_recap(cls, phase)
        got = counts.get(host)
        got = got and dict((k, got.get(k)) for k in want)
        check(got == want, "recap of %s (%s), %s run: %s, expected %s" % (host, cls[0], phase, got, want))
    got = counts.get("golden")
    got = got and dict((k, got.get(k)) for k in golden)
    check(got == golden, "recap of golden, %s run: %s, expected %s" % (phase, got, golden))


ROLLOUT_TASK = "Write the golden configuration, with a backup first"
PLAN_TASK = "Plan the update"
FACTS_TASK = "Read the machine"


def changed_addresses(before, after):
    """The CMOS addresses 10h-FFh whose value differs between two machine show documents,
    password bytes (masked there) aside."""
    a, b = before["cmos"], after["cmos"]
    return set(
        addr for addr in range(0x10, 0x100) if not 0xB8 <= addr <= 0xBE and a["%02x" % addr] != b["%02x" % addr]
    )


def diff_addresses(diff):
    return set(int(m, 16) for m in re.findall(r"^CMOS ([0-9A-Fa-f]{2})h", diff.get("after", ""), re.MULTILINE))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tembra", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    if not shutil.which("ansible-playbook"):
        print("ansible-playbook is not installed (Debian's ansible-core): the fleet test is skipped")
        return 77

    work = tempfile.mkdtemp(prefix="tembra-fleet-")
    fleet = Fleet(args, work)
    playbook = os.path.join(args.source, "ansible", "playbooks", "rollout.yml")
    try:
        fleet.make()
        first_state = dict((h, fleet.show(h)) for h in fleet.hosts)
        fresh = fleet.snapshot()

        # 1. The capture alone.
        p, results = fleet.playbook(playbook, "--tags", "capture")
        check(p.returncode == 0, "the capture run failed: %s" % p.stdout[-2000:])
        check(os.path.exists(fleet.golden_file), "no golden file on the controller")
        now = fleet.snapshot()
        check(all(now[m] == fresh[m] for m in now if m != fleet.golden_machine),
              "the capture touched a fleet machine")
        golden_after_capture = now[fleet.golden_machine]

        # 2. --check --diff on the fresh fleet.
        p, results = fleet.playbook(playbook, "--check", "--diff")
        check(p.returncode != 0, "the check run should fail on the hosts that the update fails on")
        # The capture is planned, the fetch skipped.
        recap_matches(fleet, fleet.recap(p.stdout), "check", dict(ok=2, changed=0, failed=0, skipped=1))
        now = fleet.snapshot()
        touched = [m for m in now if now[m] != (golden_after_capture if m == fleet.golden_machine else fresh[m])]
        check(not touched, "--check changed machine files: %s" % touched[:5])
        previews = {}
        for host, cls in fleet.hosts.items():
            r = results.get(host, {})
            if cls[4] is None:
                task = r.get(ROLLOUT_TASK)
                if not check(task is not None and task["status"] == "ok" and task["result"].get("changed"),
                             "--check: %s (%s) should show a change: %s" % (host, cls[0], task)):
                    continue
                diff = task["result"].get("diff") or {}
                previews[host] = diff
                check(diff_addresses(diff), "--check: %s shows no CMOS change" % host)
                check("boot sequence: " + GOLDEN_BOOT in diff.get("after", "").lower(),
                      "--check: %s does not show the boot sequence" % host)
                if cls[5] == "installed":
                    check("administrative password: none" in diff.get("before", "")
                          and "administrative password: installed" in diff.get("after", ""),
                          "--check: %s does not show the password installed: %s" % (host, diff))
                else:
                    check("administrative password" not in diff.get("after", ""),
                          "--check: %s shows a password change" % host)
            else:
                task = r.get(PLAN_TASK)
                check(task is not None and task["status"] == "failed" and task["result"].get("rc") == cls[4],
                      "--check: %s (%s) should fail with %s: %s" % (host, cls[0], cls[4], task and task["result"].get("rc")))
        check("--- before" in p.stdout or "machine " in p.stdout, "--check --diff printed no diff")

        # 3. The roll-out.
        p, results = fleet.playbook(playbook)
        check(p.returncode != 0, "the roll-out should end non-zero: some hosts fail")
        recap_matches(fleet, fleet.recap(p.stdout), "first", dict(ok=3, changed=0, failed=0))
        backups = {}
        for host, cls in fleet.hosts.items():
            r = results.get(host, {})
            if cls[4] is not None:
                task = r.get(PLAN_TASK)
                check(task is not None and task["result"].get("rc") == cls[4],
                      "%s (%s) should fail with exit code %d: %s" % (host, cls[0], cls[4], task and task["result"]))
                check(fleet.show(host)["trace_events"] == first_state[host]["trace_events"]
                      and open(fleet.machine(host), "rb").read() == fresh[fleet.machine(host)],
                      "%s (%s): a failed plan touched the machine" % (host, cls[0]))
                continue
            task = r.get(ROLLOUT_TASK, {}).get("result", {})
            check(task.get("rc") == 0 and task.get("restarted") is True and task.get("password") == cls[5],
                  "%s (%s): rc %s restarted %s password %s" % (host, cls[0], task.get("rc"), task.get("restarted"),
                                                              task.get("password")))
            backups[host] = task.get("backup_file")
            check(backups[host] and os.path.isfile(backups[host])
                  and os.path.dirname(backups[host]) == os.path.join(work, "hosts", host, "backup"),
                  "%s: backup file %s" % (host, backups[host]))
            # The file named as tembra takes it (no leading /): an update that cannot run is trouble.
            d = fleet.tool("diff", os.path.basename(fleet.golden_file), "--machine", fleet.machine(host),
                           "--pap", GOLDEN_PASSWORD, "--map", "never", check_rc=False,
                           cwd=os.path.dirname(fleet.golden_file))
            check(d.returncode == 0, "%s (%s) differs from the golden file:\n%s" % (host, cls[0], d.stdout))
            after = fleet.show(host)
            check(after["restarts"] == first_state[host]["restarts"] + 1, "%s: restarts %s" % (host, after["restarts"]))
            if host in previews:
                real = changed_addresses(first_state[host], after)
                shown = diff_addresses(previews[host])
                check(real == shown, "%s: --check showed CMOS %s, the roll-out changed %s"
                      % (host, sorted(shown), sorted(real)))
        rolled_out = dict((h, fleet.show(h)) for h in fleet.hosts)

        # 4. The roll-out again.
        p, results = fleet.playbook(playbook)
        recap_matches(fleet, fleet.recap(p.stdout), "second", dict(ok=3, changed=0, failed=0))
        for host, cls in fleet.hosts.items():
            now_show = fleet.show(host)
            check(now_show["restarts"] == rolled_out[host]["restarts"], "%s restarted again" % host)
            if cls[4] is None:
                facts = results.get(host, {}).get(FACTS_TASK, {}).get("result", {}).get("ansible_facts", {})
                tembra = facts.get("tembra", {})
                check(tembra.get("restarts") == 1 and tembra.get("password_installed") is True
                      and tembra.get("bios_level") == "2C0105XEU",
                      "%s: facts %s" % (host, dict((k, tembra.get(k)) for k in ("restarts", "password_installed",
                                                                                 "bios_level"))))

        # 5. Back to the first state from the backup.
        restore = os.path.join(work, "restore.yml")
        chosen = ["plain-000", "plain-001", "same-password-000", "enhanced-000"]
        with open(restore, "w") as f:
            f.write(
                "- hosts: fleet\n  gather_facts: false\n  tasks:\n"
                "    - name: Restore\n      tembra.fleet.update:\n"
                "        src: '{{ tembra_restore }}'\n        machine: '{{ tembra_machine }}'\n"
                "        password: '{{ tembra_password }}'\n        reboot: false\n"
            )
        for host in chosen:
            fleet.edit(fleet.inventory, lambda doc: doc["all"]["children"]["fleet"]["hosts"][host].update(
                tembra_restore=backups[host]))
        p, results = fleet.playbook(restore, "--limit", ",".join(chosen))
        check(p.returncode == 0, "the restore failed: %s" % p.stdout[-3000:])
        for host in chosen:
            now_show = fleet.show(host)
            for key in ("cmos", "fields", "boot_sequence", "password_installed"):
                check(now_show[key] == first_state[host][key], "%s: %s after the restore differs from the first state"
                      % (host, key))

        # 6. No password anywhere.
        patterns = secret_patterns()
        for label, text in fleet.outputs:
            for pat in patterns:
                m = pat.search(text)
                check(m is None, "a password shows in %s: ...%s..." % (label, text[max(0, m.start() - 60):m.end() + 20]
                                                                       if m else ""))
    finally:
        if failures:
            print("%d failures; the fleet is kept in %s" % (len(failures), work))
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("fleet test: %d hosts, %d failures" % (len(fleet.hosts), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
