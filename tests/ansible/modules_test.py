#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The capture and update modules on a few simulated machines, in one playbook run on localhost:
what the fleet roll-out does not reach.

  - capture: a new file is 0600; the same contents again are no change; other contents replace
    the file and keep its mode; check mode writes nothing but sees the difference; a symbolic
    link at dest is written through, not replaced;
  - facts: the level, the password's presence and the last run's exit code;
  - update: a data file whose name begins with '-' (tembra refuses such a first argument, so the
    module must hand it over as ./NAME); a new password, whose record dump waits for a key that
    the module answers, so the run ends instead of hanging, and never restarts; a missing data
    file fails with tembra's exit code 4 and its meaning.

Exit 77 (ctest's skip) when ansible-playbook is not installed.
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

PLAYBOOK = r"""
- hosts: localhost
  gather_facts: false
  vars:
    w: "{{ work }}"
  tasks:
    - name: capture new
      tembra.fleet.capture: {dest: "{{ w }}/cap.dat", machine: "{{ w }}/a.json"}
    - name: capture same
      tembra.fleet.capture: {dest: "{{ w }}/cap.dat", machine: "{{ w }}/a.json"}
    - name: make it group-readable
      ansible.builtin.file: {path: "{{ w }}/cap.dat", mode: "0640"}
    - name: capture other
      tembra.fleet.capture: {dest: "{{ w }}/cap.dat", machine: "{{ w }}/b.json"}
    - name: capture preview
      tembra.fleet.capture: {dest: "{{ w }}/cap.dat", machine: "{{ w }}/a.json"}
      check_mode: true
    - name: capture through a link
      tembra.fleet.capture: {dest: "{{ w }}/link.dat", machine: "{{ w }}/b.json"}
    - name: facts
      tembra.fleet.facts: {machine: "{{ w }}/b.json"}
    - name: update new password
      tembra.fleet.update:
        src: "{{ w }}/-golden.dat"
        machine: "{{ w }}/t.json"
        new_password: "{{ new_password }}"
    - name: update missing
      tembra.fleet.update: {src: "{{ w }}/missing.dat", machine: "{{ w }}/a.json"}
      ignore_errors: true
"""

NEW_PASSWORD = "2c2d2e2f"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tembra", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    if not shutil.which("ansible-playbook"):
        print("ansible-playbook is not installed (Debian's ansible-core): the modules test is skipped")
        return 77
    work = tempfile.mkdtemp(prefix="tembra-modules-")
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAIL: " + what, flush=True)

    def tool(*a):
        subprocess.run([args.tool] + list(a), check=True, capture_output=True)

    try:
        tool("machine", "new", os.path.join(work, "a.json"))
        tool("machine", "new", os.path.join(work, "b.json"), "--cmos", "14=07")
        tool("machine", "new", os.path.join(work, "t.json"))
        subprocess.run([args.tembra, "golden.dat", "/c", "/q"], cwd=work, check=True,
                       env=dict(os.environ, TEMBRA_MACHINE=os.path.join(work, "b.json")))
        os.rename(os.path.join(work, "golden.dat"), os.path.join(work, "-golden.dat"))
        with open(os.path.join(work, "target.dat"), "wb") as f:
            f.write(b"an older capture")
        os.symlink("target.dat", os.path.join(work, "link.dat"))
        with open(os.path.join(work, "play.yml"), "w") as f:
            f.write(PLAYBOOK)
        record = os.path.join(work, "record.jsonl")
        env = dict(
            os.environ,
            PATH=os.pathsep.join([os.path.dirname(os.path.abspath(args.tembra)),
                                  os.path.dirname(os.path.abspath(args.tool)), os.environ.get("PATH", "")]),
            ANSIBLE_COLLECTIONS_PATH=os.path.join(args.source, "ansible"),
            ANSIBLE_CALLBACK_PLUGINS=os.path.join(args.source, "tests", "ansible", "callback_plugins"),
            ANSIBLE_CALLBACKS_ENABLED="fleet_record",
            ANSIBLE_LOCALHOST_WARNING="false",
            ANSIBLE_INVENTORY_UNPARSED_WARNING="false",
            ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
            ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp"),
            XDG_STATE_HOME=os.path.join(work, "state"),
            TEMBRA_FLEET_RECORD=record,
        )
        env.pop("TEMBRA_MACHINE", None)
        extra = json.dumps(dict(work=work, new_password=NEW_PASSWORD,
                                ansible_python_interpreter="{{ ansible_playbook_python }}"))
        p = subprocess.run(["ansible-playbook", "-c", "local", "-e", extra, os.path.join(work, "play.yml")],
                           capture_output=True, text=True, env=env, cwd=work, stdin=subprocess.DEVNULL, timeout=240)
        check(p.returncode == 0, "the playbook failed:\n%s\n%s" % (p.stdout[-3000:], p.stderr[-2000:]))
        results = {}
        with open(record) as f:
            for line in f:
                r = json.loads(line)
                results[r["task"]] = dict(r["result"], status=r["status"])

        def mode(name):
            return stat.S_IMODE(os.stat(os.path.join(work, name)).st_mode)

        r = results.get("capture new", {})
        check(r.get("changed") is True and r.get("rc") == 0, "capture new: %s" % r)
        check(results.get("capture same", {}).get("changed") is False, "capture same: changed")
        check(results.get("capture other", {}).get("changed") is True, "capture other: not changed")
        check(mode("cap.dat") == 0o640, "capture other: mode %o, not the file's 0640" % mode("cap.dat"))
        check(results.get("capture preview", {}).get("changed") is True, "capture preview: no difference seen")
        with open(os.path.join(work, "cap.dat"), "rb") as f:
            written = f.read()
        subprocess.run([args.tembra, "check.dat", "/c", "/q"], cwd=work, check=True,
                       env=dict(os.environ, TEMBRA_MACHINE=os.path.join(work, "b.json")))
        with open(os.path.join(work, "check.dat"), "rb") as f:
            check(written == f.read(), "capture preview wrote the file")
        leftovers = [n for n in os.listdir(work) if n.startswith(".cap.dat")]
        check(not leftovers, "capture left temporaries: %s" % leftovers)

        check(os.path.islink(os.path.join(work, "link.dat")), "capture replaced the link at dest by a file")
        with open(os.path.join(work, "target.dat"), "rb") as f, open(os.path.join(work, "check.dat"), "rb") as g:
            check(f.read() == g.read(), "capture did not write through the link")
        facts = results.get("facts", {}).get("ansible_facts", {}).get("tembra", {})
        check(facts.get("bios_level") == "2C0105XEU" and facts.get("password_installed") is False
              and facts.get("last_run_exit_code") == 0, "facts: %s" % facts)

        r = results.get("update new password", {})
        check(r.get("changed") is True and r.get("rc") == 0 and r.get("password") == "installed"
              and r.get("restarted") is False, "update new password: %s" % dict(
                  (k, r.get(k)) for k in ("changed", "rc", "password", "restarted", "msg")))
        check(r.get("cmd", [None])[1:2] == ["./-golden.dat"] and "**" in r.get("cmd", []),
              "update cmd: %s" % r.get("cmd"))
        shown = json.loads(subprocess.run([args.tool, "machine", "show", os.path.join(work, "t.json"), "--json"],
                                          capture_output=True, text=True, check=True).stdout)
        check(shown["password_installed"] is True and shown["restarts"] == 0, "the target after the update: %s"
              % dict((k, shown[k]) for k in ("password_installed", "restarts")))
        r = results.get("update missing", {})
        check(r.get("status") == "failed" and r.get("rc") == 4 and r.get("meaning"), "update missing: %s" % r)
        for label, text in (("stdout", p.stdout), ("stderr", p.stderr), ("record", open(record).read())):
            check(NEW_PASSWORD not in text.lower(), "the new password shows in the %s" % label)
    finally:
        if failures:
            print("%d failures; kept in %s" % (len(failures), work))
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("modules test: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
