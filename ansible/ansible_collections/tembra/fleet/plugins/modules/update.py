#!/usr/bin/python
# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: update
short_description: Write a tembra data file's configuration into a machine
version_added: 1.0.0
description:
  - Applies the data file C(src) as C(tembra SRC /u) does, with the options below, in one call
    of C(tembra-tool rollout) that holds the machine's lock throughout. It rehearses the update
    with tembra's own code on a copy of the machine, captures the backup when C(backup) is set,
    runs the update on the machine file and reports. The machine file ends as a C(tembra SRC /u)
    run leaves it, its history included.
  - When nothing would change (CMOS 10h-FFh, the boot sequence and the password as they are
    already), the task is not C(changed), nothing is run and the machine is not restarted.
    Running the same roll-out twice is therefore safe, and so are two plays on one machine at
    the same time, the second finding the first's result.
  - When the update would end with a code other than 0, the task fails with that code in C(rc),
    its meaning and tembra's output, and nothing is written.
  - Every option is checked before the machine is opened; a password of the wrong form fails
    the task with the rule it breaks.
  - In check mode the rehearsal is reported and nothing is written; C(changed) is what the real
    run would say.
  - In diff mode the changed fields are shown before and after, the CMOS by address and field
    name, the boot sequence, and the administrative password as its transition only.
extends_documentation_fragment:
  - action_common_attributes
  - tembra.fleet.common
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
  platform:
    platforms: posix
options:
  src:
    description:
      - The data file on the host to apply; with C(remote_src=false), the data file on the
        controller, which is carried to the host's C(stage_dir) first.
    type: path
    required: true
  remote_src:
    description:
      - Whether C(src) is on the host. C(false) carries the controller's file within the task
        (no task or transfer of its own) to C(stage_dir)/NAME on the host, mode 0600 (the folder
        0700 when it is made), replacing what is there only when it differs; the update then
        reads it from there. The file is staged in check mode too, since staging changes no machine
        and the rehearsal is to work on the real file.
    type: bool
    version_added: 1.1.0
    default: true
  stage_dir:
    description:
      - The folder on the host that a controller's C(src) is carried to; required with
        C(remote_src=false).
    type: path
    version_added: 1.1.0
  content:
    description:
      - The data file's bytes in base64, set by the module's action from the controller's
        C(src) when C(remote_src=false); not to be given in a task.
    type: str
    version_added: 1.1.0
  password:
    description:
      - The machine's administrative password, as the scan codes in hexadecimal that tembra's
        C(/pap) takes (C(101112) for q, w, e). Needed when the machine has one installed.
      - It reaches tembra-tool on its command line; it is never returned or logged.
    type: str
  new_password:
    description:
      - Install this administrative password with the update (tembra's C(/newpap)), given as
        C(password) is.
      - tembra never restarts the machine after an update that installs a new password,
        whatever C(reboot) says.
      - It reaches tembra-tool on its command line; it is never returned or logged.
    type: str
  password_install:
    description:
      - What to do when the data file would give the machine an administrative password that
        it does not have (one installed where there was none, or another one), C(new_password)
        not given.
      - C(warn) updates the machine and says so in the result's warnings; C(refuse) fails the
        task and writes nothing.
    type: str
    version_added: 1.1.0
    choices: [warn, refuse]
    default: warn
  skip_48h:
    description:
      - Leave CMOS address 48h as it is (tembra's C(/ski)).
    type: bool
    default: false
  any_level:
    description:
      - Compare only the BIOS build of the file and the machine, not the full BIOS level
        (tembra's C(/man)).
    type: bool
    default: false
  reboot:
    description:
      - Restart the machine after the update. C(false) gives tembra C(/n).
    type: bool
    default: true
  backup:
    description:
      - Before the update, capture the machine's configuration into a new file named
        C(STEM-HOST-backup-TIME.EXT) after C(src) and the host (see C(backup_stem); TIME in UTC,
        a number added when the name is taken), in C(backup_dir), mode 0600. Its path is returned as
        C(backup_file); updating from it gives the machine back the configuration it had.
      - Made only when the update is run, from the same state that the update starts from.
    type: bool
    default: false
  backup_dir:
    description:
      - The folder for the backup, made (mode 0700) when missing. Default the folder of C(src).
    type: path
  backup_stem:
    description:
      - The backup's name before C(-backup-TIME.EXT). Default the stem of C(src) and the host's
        inventory name (C(STEM-HOST)), or where that is not known, the host's own name.
    type: str
    version_added: 1.1.0
notes:
  - tembra takes its command line in at most six arguments, so C(new_password) together with
    C(password) leaves room for no more than one of C(skip_48h) and C(any_level); the task then
    fails with exit code 1 and tembra's usage screen.
author:
  - tembra maintainers (@tembra-maintainers)
"""

EXAMPLES = r"""
- name: Roll the golden configuration out, with a backup
  tembra.fleet.update:
    src: /var/lib/tembra/golden.dat
    password: "{{ tembra_password }}"
    backup: true
  register: update

- name: Show the backup
  ansible.builtin.debug:
    var: update.backup_file

- name: Write without restarting, leaving 48h alone
  tembra.fleet.update:
    src: /var/lib/tembra/golden.dat
    machine: /var/lib/tembra/machine.json
    skip_48h: true
    reboot: false
"""

RETURN = r"""
rc:
  description:
    - tembra's exit code; when tembra was not run (nothing to change, check mode, or a rehearsal
      that fails), the code the rehearsal ended with.
  returned: always
  type: int
  sample: 0
meaning:
  description: What the exit code means.
  returned: always
  type: str
  sample: the capture or update completed
output:
  description: tembra's standard output, verbatim (the rehearsal's when tembra was not run).
  returned: always
  type: str
errors:
  description: What the run wrote to standard error (the platform's own lines).
  returned: always
  type: str
cmd:
  description: The tembra command line, every password as C(**).
  returned: always
  type: list
  elements: str
  sample: ["tembra", "golden.dat", "/u", "/pap", "**"]
restarted:
  description: Whether the run restarted the machine.
  returned: always
  type: bool
would_restart:
  description: Whether the update restarts (or, in check mode, would restart) the machine.
  returned: always
  type: bool
password:
  description:
    - What the update does to the administrative password (C(unchanged), C(installed),
      C(removed) or C(replaced)); never a value.
  returned: always
  type: str
  sample: unchanged
changes:
  description:
    - What the update changes on the machine, as C(tembra-tool rollout --json) gives it. C(cmos) lists each changed address of 10h-FFh with its field name and both values,
      the password's bytes never among them; C(boot_sequence), C(eeprom) (a count of bytes
      only), C(chipset_1031) and C(resets) are null when they stay.
  returned: always
  type: dict
  sample: {"cmos": [{"address": "14", "field": "equipment", "before": "03", "after": "07"}],
           "boot_sequence": null, "eeprom": null, "chipset_1031": null,
           "resets": {"before": 0, "after": 1}}
staged:
  description: Where the controller's C(src) was staged on the host, and whether it was new there.
  returned: when C(remote_src=false)
  type: dict
  sample: {"path": "/var/lib/tembra/stage/golden.dat", "changed": true}
backup_file:
  description: The backup captured before the update.
  returned: when C(backup) is set and the update was run
  type: str
  sample: /var/lib/tembra/backup/golden-desk-001.example.com-backup-20261230T081502Z.dat
"""

import base64
import binascii
import os
import platform
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tembra.fleet.plugins.module_utils.tembra import (
    Arguments,
    Tembra,
    common_argument_spec,
    failure_message,
    outcome,
)

PASSWORD_STATES = {
    "installed": ("none", "installed"),
    "removed": ("installed", "none"),
    "replaced": ("installed", "installed (another one)"),
}


def rollout_arguments(name, p, check_mode):
    a = Arguments("rollout", name)
    if p["password"]:
        a.add_secret("--pap", p["password"])
    if p["new_password"]:
        a.add_secret("--newpap", p["new_password"])
    for option, on in (("--no-restart", not p["reboot"]), ("--ski", p["skip_48h"]), ("--man", p["any_level"]),
                       ("--refuse-password-install", p["password_install"] == "refuse"), ("--check", check_mode)):
        if on:
            a.add(option)
    if p["backup"]:
        stem = p["backup_stem"] or "%s-%s" % (os.path.splitext(os.path.basename(p["src"]))[0],
                                              platform.node() or "host")
        a.add("--backup-dir", os.path.abspath(p["backup_dir"] or os.path.dirname(p["src"])), "--backup-stem", stem)
    return a


def report_diff(doc, machine, src):
    """Before and after of every field the update changes."""
    before, after = [], []
    changes = doc.get("changes") or {}
    for c in changes.get("cmos") or []:
        label = "CMOS %sh" % c.get("address")
        if c.get("field"):
            label += " %s" % c["field"]
        before.append("%s: %s" % (label, c.get("before")))
        after.append("%s: %s" % (label, c.get("after")))
    boot = changes.get("boot_sequence")
    if boot:
        before.append("boot sequence: %s" % boot.get("before"))
        after.append("boot sequence: %s" % boot.get("after"))
    states = PASSWORD_STATES.get(doc.get("password"))
    if states:
        before.append("administrative password: %s" % states[0])
        after.append("administrative password: %s" % states[1])
    return dict(
        before="".join(line + "\n" for line in before),
        after="".join(line + "\n" for line in after),
        before_header="machine %s" % (doc.get("machine") or machine or "(default)"),
        after_header="data file %s" % src,
    )


def stage(module, content, folder, name):
    """Puts the data file `content` (base64) at folder/name, mode 0600, in one rename, unless the
    file there holds it already; the folder is made (0700) when missing. Returns whether it was
    new there."""
    try:
        data = base64.b64decode(content, validate=True)
    except (binascii.Error, ValueError, TypeError):
        module.fail_json(msg="content is not base64")
    path = os.path.join(folder, name)
    try:
        os.makedirs(folder, 0o700, exist_ok=True)
        try:
            with open(path, "rb") as f:
                if f.read(len(data) + 1) == data:
                    return False
        except FileNotFoundError:
            pass
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + name + ".", suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError as e:
        module.fail_json(msg="cannot stage the data file at %s: %s" % (path, e), changed=False)
    return True


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        src=dict(type="path", required=True),
        remote_src=dict(type="bool", default=True),
        stage_dir=dict(type="path"),
        content=dict(type="str", no_log=True),
        password=dict(type="str", no_log=True),
        new_password=dict(type="str", no_log=True),
        password_install=dict(type="str", choices=["warn", "refuse"], default="warn", no_log=False),
        skip_48h=dict(type="bool", default=False),
        any_level=dict(type="bool", default=False),
        reboot=dict(type="bool", default=True),
        backup=dict(type="bool", default=False),
        backup_dir=dict(type="path"),
        backup_stem=dict(type="str"),
    )
    module = AnsibleModule(
        argument_spec=argument_spec,
        supports_check_mode=True,
        required_if=[("remote_src", False, ("stage_dir",))],
    )
    p = module.params
    t = Tembra(module)
    staged = None
    if not p["remote_src"]:
        if p["content"] is None:
            module.fail_json(msg="remote_src=false needs the module's action, which carries src")
        name = os.path.basename(p["src"])
        staged = dict(path=os.path.join(os.path.abspath(p["stage_dir"]), name))
        staged["changed"] = stage(module, p["content"], os.path.dirname(staged["path"]), name)
        p["src"] = staged["path"]
    src = os.path.abspath(p["src"])
    # Run in src's folder, where the tool names src to tembra by its own name.
    folder = os.path.dirname(src)
    rc, doc = t.rollout(rollout_arguments(src, p, module.check_mode), folder)

    result = outcome(doc)
    result.update(
        password=doc.get("password"),
        changes=doc.get("changes") or {},
        would_restart=bool(doc.get("restart")),
        restarted=bool(doc.get("written") and doc.get("restart")),
    )
    if staged:
        result["staged"] = staged
    if doc.get("backup"):
        result["backup_file"] = os.path.join(folder, doc["backup"])
    if module._diff and doc.get("changed"):
        result["diff"] = report_diff(doc, t.machine, src)
    if rc != 0:
        module.fail_json(msg=failure_message(doc), changed=bool(doc.get("written")), **result)
    if doc.get("changed") and doc.get("password_from_file"):
        module.warn("the data file gives the machine an administrative password that it did not have "
                    "(%s); set password_install: refuse to stop such an update" % doc.get("password"))
    module.exit_json(changed=bool(doc.get("changed")), **result)


if __name__ == "__main__":
    main()
