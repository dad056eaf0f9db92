# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-
"""Running tembra-tool for the tembra.fleet modules.

The modules decide nothing about a run themselves. `tembra-tool rollout --json` does one host's
whole update or capture under the machine's lock (the run rehearsed with tembra's own code, the
backup, the run on the machine file) and reports it; `tembra-tool machine show --json` tells
what a machine is. The tool checks every value (a password's form among them) before it opens
the machine, and its one-line refusal is the task's failure.

Passwords reach the tool only on its command line; every command line that goes back into a
result is the masked one, with each secret as "**".
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

MASK = "**"

# What the modules read from a roll-out's report; a tool that gives less is not one they can go by.
ROLLOUT_FIELDS = (
    "exit_code", "meaning", "output", "errors", "arguments", "changed", "written", "restart", "password",
    "password_from_file", "refused", "changes", "capture", "backup",
)


def common_argument_spec():
    return dict(
        machine=dict(type="path"),
        tembra_tool_bin=dict(type="path"),
        # Not used any more (tembra-tool runs tembra's own code); accepted so that plays that
        # set it keep running.
        tembra_bin=dict(type="path"),
    )


class Arguments:
    """A command line and its masked twin, built together."""

    def __init__(self, *words):
        self.real = list(words)
        self.shown = list(words)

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
        # A key that a run waits for (the record dump of /newpap) is answered by the end of input:
        # the runs read /dev/null, never a terminal that a become password may have left open.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)

    def tool(self, args, cwd=None, machine_option=True):
        """Runs tembra-tool with `args` (an Arguments); its exit code and JSON document, or a
        failure with the tool's own error line when it printed none."""
        if self.machine and machine_option:
            args.add("--machine", self.machine)
        args.add("--json")
        shown = [self.tool_bin] + args.shown
        try:
            rc, out, err = self.module.run_command(
                [self.tool_bin] + args.real,
                cwd=cwd,
                expand_user_and_vars=False,
                handle_exceptions=False,
            )
        except OSError as e:
            self.module.fail_json(msg="cannot run %s: %s" % (self.tool_bin, e.strerror), cmd=shown)
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        if not isinstance(doc, dict):
            self.module.fail_json(
                msg=err.strip() or "%s %s printed no JSON document" % (self.tool_bin, args.shown[0]),
                rc=rc, stderr=err, cmd=shown, changed=False,
            )
        return rc, doc

    def rollout(self, args, cwd):
        """One roll-out (`args` after `rollout`, an Arguments): its exit code and report."""
        rc, doc = self.tool(args, cwd)
        missing = [k for k in ROLLOUT_FIELDS if k not in doc]
        if doc.get("command") != "rollout" or doc.get("format") != 1 or missing:
            self.module.fail_json(
                msg="%s gives a report of another format (%s, without %s)"
                % (self.tool_bin, doc.get("format"), ", ".join(missing) or "nothing"),
                changed=False,
            )
        return rc, doc

    def show(self):
        args = Arguments("machine", "show")
        if self.machine:
            args.add(self.machine)
        return self.tool(args, machine_option=False)[1]


def outcome(doc):
    """The fields of a result that come straight from a roll-out's report."""
    return dict(
        rc=doc.get("exit_code"),
        meaning=doc.get("meaning"),
        output=doc.get("output", ""),
        errors=doc.get("errors", ""),
        cmd=["tembra"] + (doc.get("arguments") or []),
    )


def failure_message(doc):
    if doc.get("refused"):
        return doc["refused"]
    if doc.get("written"):
        return "tembra ended with exit code %s: %s" % (doc.get("exit_code"), doc.get("meaning"))
    return "tembra would end with exit code %s: %s" % (doc.get("exit_code"), doc.get("meaning"))
