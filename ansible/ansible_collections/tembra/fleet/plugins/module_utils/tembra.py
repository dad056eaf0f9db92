# -*- coding: utf-8 -*-
"""Running tembra and tembra-tool for the tembra.fleet modules.

The modules decide nothing about an update themselves: what a run would do comes from
`tembra-tool plan --json`, which runs tembra's own code on a copy of the machine held in memory,
and what a machine is comes from `tembra-tool machine show --json`.

Passwords reach tembra only on its command line (that is where it reads /pap and /newpap); every
argument list that goes back into a result is the masked one, with each secret as "**".
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import time

MASK = "**"

# What the modules read from a plan; a tool that gives less is not one they can go by.
PLAN_FIELDS = ("exit_code", "meaning", "output", "restart", "password", "configuration_changed", "changes")


def common_argument_spec(runs_tembra=True):
    argument_spec = dict(
        machine=dict(type="path"),
        tembra_tool_bin=dict(type="path"),
    )
    if runs_tembra:
        argument_spec["tembra_bin"] = dict(type="path")
    return argument_spec


def file_argument(path):
    """The folder to run in and the name to give tembra for the data file at `path`.

    tembra refuses a first argument that begins with '/' or '-', so it is always run in the
    file's folder and given the file's own name ("./" before a name that begins with '-').
    """
    path = os.path.abspath(path)
    folder, name = os.path.split(path)
    if name.startswith("-"):
        name = "./" + name
    return folder, name


class Arguments:
    """A tembra command line and its masked twin, built together."""

    def __init__(self, data_file, mode):
        self.real = [data_file, mode]
        self.shown = [data_file, mode]

    def add(self, *words):
        self.real.extend(words)
        self.shown.extend(words)

    def add_secret(self, option, value):
        self.real.extend([option, value])
        self.shown.extend([option, MASK])


class Tembra:
    def __init__(self, module):
        self.module = module
        p = module.params
        self.machine = os.path.abspath(p["machine"]) if p.get("machine") else None
        self.tool_bin = p.get("tembra_tool_bin") or module.get_bin_path("tembra-tool", required=True)
        self._tembra_bin = p.get("tembra_bin")
        # A key that tembra waits for (the record dump of /newpap) is answered by the end of input:
        # the runs read /dev/null, never a terminal that a become password may have left open.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)

    @property
    def tembra_bin(self):
        if not self._tembra_bin:
            self._tembra_bin = self.module.get_bin_path("tembra", required=True)
        return self._tembra_bin

    def environment(self):
        return {"TEMBRA_MACHINE": self.machine} if self.machine else {}

    def run(self, argv, shown, cwd=None):
        """Runs argv; `shown` is what a result may say was run."""
        try:
            return self.module.run_command(
                argv,
                cwd=cwd,
                environ_update=self.environment(),
                expand_user_and_vars=False,
                handle_exceptions=False,
            )
        except OSError as e:
            self.module.fail_json(msg="cannot run %s: %s" % (shown[0], e.strerror), cmd=shown)

    def tool(self, args, cwd=None):
        """Runs tembra-tool; its JSON document, or a failure with the tool's own error line."""
        shown = [self.tool_bin] + args
        rc, out, err = self.run([self.tool_bin] + args, shown, cwd=cwd)
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        if not isinstance(doc, dict):
            self.module.fail_json(
                msg=err.strip() or "tembra-tool %s printed no JSON document" % args[0], rc=rc, stderr=err
            )
        return doc

    def plan(self, arguments, cwd):
        """What tembra would do with `arguments` (an Arguments), from tembra-tool plan --json."""
        args = ["plan", "--json"]
        if self.machine:
            args += ["--machine", self.machine]
        rc, out, err = self.run(
            [self.tool_bin] + args + ["--"] + arguments.real,
            [self.tool_bin] + args + ["--"] + arguments.shown,
            cwd=cwd,
        )
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or doc.get("command") != "plan":
            # A usage error of plan itself or a machine file it cannot read: one line on stderr.
            self.module.fail_json(
                msg=err.strip() or "tembra-tool plan printed no plan", rc=rc, errors=err, cmd=["tembra"] + arguments.shown
            )
        missing = [k for k in PLAN_FIELDS if k not in doc]
        if doc.get("format") != 1 or missing:
            self.module.fail_json(
                msg="%s gives a plan of another format (%s, without %s)"
                % (self.tool_bin, doc.get("format"), ", ".join(missing) or "nothing"),
                cmd=["tembra"] + arguments.shown,
            )
        return doc

    def tembra(self, arguments, cwd):
        rc, out, err = self.run([self.tembra_bin] + arguments.real, ["tembra"] + arguments.shown, cwd=cwd)
        return rc, out, err

    def show(self):
        args = ["machine", "show"]
        if self.machine:
            args.append(self.machine)
        return self.tool(args + ["--json"])


def outcome(plan):
    """The fields of a result that come straight from a plan."""
    return dict(
        rc=plan.get("exit_code"),
        meaning=plan.get("meaning"),
        output=plan.get("output", ""),
        errors=plan.get("errors", ""),
        password=plan.get("password"),
        changes=plan.get("changes") or {},
        would_restart=bool(plan.get("restart")),
    )


def plan_failure(module, plan, cmd, **extra):
    result = outcome(plan)
    result.update(extra)
    module.fail_json(
        msg="tembra would end with exit code %s: %s" % (plan.get("exit_code"), plan.get("meaning")),
        cmd=cmd,
        changed=False,
        **result
    )


def timestamped_file(folder, stem, suffix):
    """Makes a new empty file `stem`-backup-TIME`suffix` in `folder` (mode 0600, never an existing
    name) and returns its path. The folder is made (mode 0700) when missing."""
    if not os.path.isdir(folder):
        os.makedirs(folder, 0o700)
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    for n in range(1000):
        name = "%s-backup-%s%s%s" % (stem, stamp, "-%d" % n if n else "", suffix)
        path = os.path.join(folder, name)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
        except FileExistsError:
            continue
        os.close(fd)
        return path
    raise OSError("no free backup name in %s" % folder)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def same_as_shown(hex_text, data):
    """Whether `data` has the bytes of `hex_text`, where "**" stands for a byte that is not shown."""
    if data is None or len(hex_text) != 2 * len(data):
        return False
    for k, byte in enumerate(bytearray(data)):
        pair = hex_text[2 * k:2 * k + 2]
        if pair != MASK and int(pair, 16) != byte:
            return False
    return True


def replace_file(tmp, dest):
    """Puts the file `tmp` in place of `dest` in one rename, `dest`'s mode and owner kept when it
    exists (a new file keeps tmp's 0600)."""
    try:
        st = os.stat(dest)
    except FileNotFoundError:
        st = None
    if st is not None:
        os.chmod(tmp, st.st_mode & 0o7777)
        if os.geteuid() == 0:
            os.chown(tmp, st.st_uid, st.st_gid)
    with open(tmp, "rb") as f:
        os.fsync(f.fileno())
    os.replace(tmp, dest)
    fd = os.open(os.path.dirname(dest) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
