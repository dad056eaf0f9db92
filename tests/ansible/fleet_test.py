#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A roll-out over a fleet of simulated desktops with ansible/playbooks/rollout.yml.

The fleet: one golden machine and 200 others, one machine file each, every host run through
ansible_connection local with TEMBRA_FLEET_FORKS forks (scripts/test passes its JOBS; 16 when
unset). Most machines are default desktops without a password; a few carry the golden password
already, one the wrong one, some have another BIOS level, enhanced security, or a firmware that
refuses the change request. The phases, in order:

  1. the capture alone: the golden file, and no fleet machine touched;
  2. passwords of the wrong form: every host refused with the rule, no machine touched;
  3. --check --diff on the fresh fleet: every machine file byte-identical afterwards;
  4. two roll-outs started at once: the recap counts each host as expected, every failed host
     with the exit code tembra gives there, each other machine updated and restarted once, by
     one of the two, equal to the golden file by tembra-tool diff, its one backup byte for byte
     what a capture of its first state gives, and exactly the fields that phase 3's diffs named
     changed;
  5. the roll-out again: changed=0 everywhere and no machine restarted;
  6. a few hosts updated from their backup: back to their first state;
  7. a table of hosts that differ from a data file in the password only, the CMOS only, the
     boot sequence only, or not at all: check mode's changed equals the real run's, for
     capture and update alike;
  8. no password, nor its encoding, in any output, log or result.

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
FORKS = int(os.environ.get("TEMBRA_FLEET_FORKS") or 16)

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

    def start(self, playbook, *extra, inventory=None):
        """Starts a playbook run; finish() waits for it."""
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
        argv = ["ansible-playbook", "-i", inventory or self.inventory, "-f", str(FORKS), playbook] + list(extra)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                cwd=self.work, stdin=subprocess.DEVNULL)
        return dict(proc=proc, record=record, log=log, started=time.monotonic(), label=" ".join(
            [os.path.basename(playbook)] + list(extra)))

    def finish(self, run):
        """A started run's exit code, stdout and the recorded results, by host and task."""
        out, err = run["proc"].communicate()
        p = subprocess.CompletedProcess(run["proc"].args, run["proc"].returncode, out, err)
        print("%s: exit %d in %.1f s" % (run["label"], p.returncode, time.monotonic() - run["started"]), flush=True)
        results = {}
        if os.path.exists(run["record"]):
            with open(run["record"]) as f:
                for line in f:
                    r = json.loads(line)
                    results.setdefault(r["host"], {})[r["task"]] = r
                    self.outputs.append(("record %s" % run["label"], line))
        self.outputs.append(("stdout %s" % run["label"], p.stdout))
        self.outputs.append(("stderr %s" % run["label"], p.stderr))
        if os.path.exists(run["log"]):
            self.outputs.append(("log %s" % run["label"], open(run["log"]).read()))
        return p, results

    def playbook(self, playbook, *extra, inventory=None):
        return self.finish(self.start(playbook, *extra, inventory=inventory))

    def capture_of(self, machine, name):
        """The data file that `tembra NAME /c /pap GOLDEN` makes of a copy of `machine`, as bytes."""
        folder = tempfile.mkdtemp(dir=self.work)
        copy = os.path.join(folder, "machine.json")
        shutil.copyfile(machine, copy)
        subprocess.run([self.args.tembra, name, "/c", "/pap", GOLDEN_PASSWORD, "/q"], cwd=folder, check=True,
                       env=dict(os.environ, TEMBRA_MACHINE=copy, XDG_STATE_HOME=folder), stdin=subprocess.DEVNULL,
                       capture_output=True)
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        shutil.rmtree(folder)
        return data

    @staticmethod
    def recap(stdout):
        counts = {}
        text = stdout.split("PLAY RECAP", 1)[-1]
        for m in re.finditer(r"^(\S+)\s*:\s*((?:\w+=\d+\s*)+)$", text, re.MULTILINE):
            counts[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2)))
        return counts


def expected_recap(cls, phase):
    """ok, changed, failed of a fleet host: the rehearsal (never changed; where the update would
    fail, the host fails there) and the write (a preview under --check)."""
    if cls[4] is None:
        return dict(ok=2, changed=1 if phase in ("check", "first") else 0, failed=0)
    return dict(ok=0, changed=0, failed=1)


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
REHEARSAL_TASK = "Rehearse the update"
BAD_PASSWORDS = ["qwe", "10111", "1011121314151617", "f01112", "1000"]


def changed_addresses(before, after):
    """The CMOS addresses 10h-FFh whose value differs between two machine show documents,
    password bytes (masked there) aside."""
    a, b = before["cmos"], after["cmos"]
    return set(
        addr for addr in range(0x10, 0x100) if not 0xB8 <= addr <= 0xBE and a["%02x" % addr] != b["%02x" % addr]
    )


def diff_addresses(diff):
    return set(int(m, 16) for m in re.findall(r"^CMOS ([0-9A-Fa-f]{2})h", diff.get("after", ""), re.MULTILINE))


TABLE_PLAYBOOK = """
- hosts: table
  gather_facts: false
  tasks:
    - {name: capture check, tembra.fleet.capture: {dest: "{{ d }}", machine: "{{ m }}", password: "{{ pw }}"},
       check_mode: true}
    - {name: capture real, tembra.fleet.capture: {dest: "{{ d }}", machine: "{{ m }}", password: "{{ pw }}"}}
    - {name: update check, tembra.fleet.update: {src: "{{ ref }}", machine: "{{ m }}", password: "{{ pw }}",
                                                 reboot: false}, check_mode: true}
    - {name: update real, tembra.fleet.update: {src: "{{ ref }}", machine: "{{ m }}", password: "{{ pw }}",
                                                reboot: false}}
"""

# A host that differs from the reference data file in one thing only, or in nothing: the options
# of its machine and whether it gets the reference's boot sequence.
TABLE = [
    ("password-only", ["--cmos", "14=07"], True, True),
    ("cmos-only", ["--password", GOLDEN_PASSWORD], True, True),
    ("boot-only", ["--password", GOLDEN_PASSWORD, "--cmos", "14=07"], False, True),
    ("nothing", ["--password", GOLDEN_PASSWORD, "--cmos", "14=07"], True, False),
]


def check_mode_table(fleet):
    """capture and update on hosts that differ from a data file in the password, the CMOS or the
    boot sequence only, or not at all: check mode says changed exactly where the real run does."""
    folder = os.path.join(fleet.work, "table")
    os.makedirs(folder)
    reference = os.path.join(folder, "reference.json")
    fleet.tool("machine", "new", reference, "--password", GOLDEN_PASSWORD, "--cmos", "14=07")
    fleet.edit(reference, lambda doc: doc.setdefault("firmware", {}).update(boot_sequence=GOLDEN_BOOT))
    ref = os.path.join(folder, "reference.dat")
    with open(ref, "wb") as f:
        f.write(fleet.capture_of(reference, "reference.dat"))
    hosts = {}
    for name, options, boot, _ in TABLE:
        machine = os.path.join(folder, name + ".json")
        fleet.tool("machine", "new", machine, *options)
        if boot:
            fleet.edit(machine, lambda doc: doc.setdefault("firmware", {}).update(boot_sequence=GOLDEN_BOOT))
        dest = os.path.join(folder, name + ".dat")
        shutil.copyfile(ref, dest)
        hosts[name] = dict(m=machine, d=dest)
    inventory = os.path.join(folder, "inventory.yml")
    with open(inventory, "w") as f:
        json.dump({"all": {"vars": {"ansible_connection": "local",
                                    "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                                    "pw": GOLDEN_PASSWORD, "ref": ref},
                           "children": {"table": {"hosts": hosts}}}}, f)
    play = os.path.join(folder, "table.yml")
    with open(play, "w") as f:
        f.write(TABLE_PLAYBOOK)
    p, results = fleet.playbook(play, inventory=inventory)
    check(p.returncode == 0, "the check-mode table failed: %s" % p.stdout[-3000:])
    for name, _, _, differs in TABLE:
        r = results.get(name, {})
        got = dict((task, r.get(task, {}).get("result", {}).get("changed"))
                   for task in ("capture check", "capture real", "update check", "update real"))
        want = dict((task, differs) for task in got)
        check(got == want, "%s: changed %s, expected %s" % (name, got, want))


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
        succeeding = [h for h, cls in fleet.hosts.items() if cls[4] is None]

        # 1. The capture alone.
        p, results = fleet.playbook(playbook, "--tags", "capture")
        check(p.returncode == 0, "the capture run failed: %s" % p.stdout[-2000:])
        check(os.path.exists(fleet.golden_file), "no golden file on the controller")
        now = fleet.snapshot()
        check(all(now[m] == fresh[m] for m in now if m != fleet.golden_machine),
              "the capture touched a fleet machine")
        golden_after_capture = now[fleet.golden_machine]

        # 2. Passwords of the wrong form: refused with the rule on every host, before any machine
        # is read for an update. The whole fleet for one, a few hosts for the others.
        for k, bad in enumerate(BAD_PASSWORDS):
            limit = [] if k == 0 else ["--limit", ",".join(succeeding[:3] + ["wrong-password-000"])]
            mark = len(fleet.outputs)
            p, results = fleet.playbook(playbook, "--tags", "rollout", "-e", "tembra_password=" + bad, *limit)
            hosts = list(fleet.hosts) if k == 0 else succeeding[:3] + ["wrong-password-000"]
            for host in hosts:
                task = results.get(host, {}).get(REHEARSAL_TASK)
                check(task is not None and task["status"] == "failed"
                      and "expected 1 to 7 scan codes" in task["result"].get("msg", ""),
                      "password %r: %s not refused with the rule: %s" % (bad, host, task and task["result"].get("msg")))
                check(ROLLOUT_TASK not in results.get(host, {}), "password %r: %s was written" % (bad, host))
            if len(bad) > 4:
                check(all(bad not in text.lower() for label, text in fleet.outputs[mark:]),
                      "password %r shows in the output" % bad)
        now = fleet.snapshot()
        check(all(now[m] == fresh[m] for m in now if m != fleet.golden_machine),
              "a password of the wrong form touched a machine")

        # 3. --check --diff on the fresh fleet.
        p, results = fleet.playbook(playbook, "--check", "--diff")
        check(p.returncode != 0, "the check run should fail on the hosts that the update fails on")
        # The capture is rehearsed, the fetch skipped.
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
                task = r.get(REHEARSAL_TASK)
                check(task is not None and task["status"] == "failed" and task["result"].get("rc") == cls[4],
                      "--check: %s (%s) should fail with %s: %s" % (host, cls[0], cls[4], task and task["result"].get("rc")))
        check("--- before" in p.stdout or "machine " in p.stdout, "--check --diff printed no diff")

        # 4. Two roll-outs at once on the same machines. The backup each machine should get: a
        # capture of its first state, made as the roll-out makes it.
        expected_backup = dict((h, fleet.capture_of(fleet.machine(h), "backup.dat")) for h in succeeding)
        runs = [fleet.start(playbook), fleet.start(playbook)]
        done = [fleet.finish(r) for r in runs]
        for p, results in done:
            check(p.returncode != 0, "a roll-out should end non-zero: some hosts fail")
        recaps = [fleet.recap(p.stdout) for p, _ in done]
        backups = {}
        for host, cls in fleet.hosts.items():
            got = [dict((k, (c.get(host) or {}).get(k)) for k in ("ok", "changed", "failed")) for c in recaps]
            if cls[4] is not None:
                check(got == [dict(ok=0, changed=0, failed=1)] * 2, "recap of %s (%s): %s" % (host, cls[0], got))
                for _, results in done:
                    task = results.get(host, {}).get(REHEARSAL_TASK)
                    check(task is not None and task["result"].get("rc") == cls[4],
                          "%s (%s) should fail with exit code %d: %s" % (host, cls[0], cls[4], task and task["result"]))
                check(open(fleet.machine(host), "rb").read() == fresh[fleet.machine(host)],
                      "%s (%s): a failed rehearsal touched the machine" % (host, cls[0]))
                continue
            check([g["ok"] for g in got] == [2, 2] and sorted(g["changed"] for g in got) == [0, 1],
                  "recap of %s (%s), two roll-outs at once: %s" % (host, cls[0], got))
            tasks = [results.get(host, {}).get(ROLLOUT_TASK, {}).get("result", {}) for _, results in done]
            wrote = [t for t in tasks if t.get("changed")]
            if not check(len(wrote) == 1, "%s: %d of the two roll-outs wrote it" % (host, len(wrote))):
                continue
            task = wrote[0]
            other = [t for t in tasks if not t.get("changed")][0]
            check(task.get("rc") == 0 and task.get("restarted") is True and task.get("password") == cls[5],
                  "%s (%s): rc %s restarted %s password %s" % (host, cls[0], task.get("rc"), task.get("restarted"),
                                                              task.get("password")))
            check(other.get("restarted") is False and "backup_file" not in other,
                  "%s: the second roll-out restarted it or made a backup: %s" % (host, other))
            # A password the machine did not have, from the data file: said in the result.
            warned = any("did not have" in w for w in task.get("warnings", []))
            check(warned == (cls[5] == "installed"), "%s (%s): warnings %s" % (host, cls[0], task.get("warnings")))
            backups[host] = task.get("backup_file")
            check(os.path.basename(backups[host] or "").startswith("golden-%s-backup-" % host),
                  "%s: the backup's name %s does not name the host" % (host, backups[host]))
            folder = os.path.join(work, "hosts", host, "backup")
            made = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            check(made == [os.path.basename(backups[host] or "")], "%s: backups %s" % (host, made))
            if made:
                with open(os.path.join(folder, made[0]), "rb") as f:
                    check(f.read() == expected_backup[host], "%s: the backup is not the first state's capture" % host)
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

        # 5. The roll-out again.
        before_again = fleet.snapshot()
        p, results = fleet.playbook(playbook)
        recap_matches(fleet, fleet.recap(p.stdout), "second", dict(ok=3, changed=0, failed=0))
        now = fleet.snapshot()
        for host, cls in fleet.hosts.items():
            check(fleet.show(host)["restarts"] == rolled_out[host]["restarts"], "%s restarted again" % host)
            check(now[fleet.machine(host)] == before_again[fleet.machine(host)],
                  "%s: the second roll-out wrote the machine file" % host)

        # 6. Back to the first state from the backup.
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
                tembra_restore=backups.get(host)))
        p, results = fleet.playbook(restore, "--limit", ",".join(chosen))
        check(p.returncode == 0, "the restore failed: %s" % p.stdout[-3000:])
        for host in chosen:
            now_show = fleet.show(host)
            for key in ("cmos", "fields", "boot_sequence", "password_installed"):
                check(now_show[key] == first_state[host][key], "%s: %s after the restore differs from the first state"
                      % (host, key))

        # 7. Check mode's changed against the real run's.
        check_mode_table(fleet)

        # 8. No password anywhere.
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
