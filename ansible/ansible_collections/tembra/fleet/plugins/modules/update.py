#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: update
short_description: Write a tembra data file's configuration into a machine
version_added: 1.0.0
description:
  - Applies the data file C(src) with C(tembra SRC /u) and the options below.
  - C(tembra-tool plan) first runs the same update on a copy of the machine held in memory,
    with tembra's own code, and the module goes by what it says.
  - When nothing would change (CMOS 10h-FFh, the boot sequence and the password as they are
    already), the task is not C(changed), tembra is not run and the machine is not restarted.
    Running the same roll-out twice is therefore safe.
  - When the plan ends with a code other than 0, the task fails with that code in C(rc), its
    meaning and tembra's output, and nothing is run.
  - In check mode the plan is reported and nothing is written.
  - In diff mode the changed fields are shown before and after, the CMOS by address and field
    name, the boot sequence, and the administrative password as its transition only.
  - Otherwise the machine's configuration is first captured to a backup when C(backup) is set,
    then tembra is run.
extends_documentation_fragment:
  - action_common_attributes
  - tembra.fleet.common
  - tembra.fleet.common.TEMBRA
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
      - The data file on the host to apply.
    type: path
    required: true
  password:
    description:
      - The machine's administrative password, as the scan codes in hexadecimal that tembra's
        C(/pap) takes (C(101112) for q, w, e). Needed when the machine has one installed.
      - It reaches tembra on its command line; it is never returned or logged.
    type: str
  new_password:
    description:
      - Install this administrative password with the update (tembra's C(/newpap)), given as
        C(password) is.
      - tembra never restarts the machine after an update that installs a new password,
        whatever C(reboot) says.
      - It reaches tembra on its command line; it is never returned or logged.
    type: str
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
        C(STEM-backup-TIME.EXT) after C(src) (TIME in UTC), beside C(src) or in C(backup_dir).
        Its path is returned as C(backup_file); updating from it gives the machine back the
        configuration it had.
      - Made only when the update is run.
    type: bool
    default: false
  backup_dir:
    description:
      - The folder for the backup, made (mode 0700) when missing. Default the folder of C(src).
    type: path
notes:
  - tembra takes its command line in at most six arguments, so C(new_password) together with
    C(password) leaves room for no more than one of C(skip_48h) and C(any_level); the plan then
    fails with exit code 1 and tembra's usage screen.
author:
  - tembra contributors (!UNKNOWN)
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
    - tembra's exit code; when tembra was not run (nothing to change, check mode, or a plan that
      fails), the code the plan says it would end with.
  returned: always
  type: int
  sample: 0
meaning:
  description: What the exit code means.
  returned: always
  type: str
  sample: the capture or update completed
output:
  description: tembra's standard output, verbatim (the plan's when tembra was not run).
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
  description: Whether the update restarts the machine, by the plan.
  returned: always
  type: bool
password:
  description:
    - What the update does to the administrative password, by the plan
      (C(unchanged), C(installed), C(removed) or C(replaced)); never a value.
  returned: always
  type: str
  sample: unchanged
changes:
  description:
    - What the update changes on the machine, by the plan, as C(tembra-tool plan --json) gives
      it. C(cmos) lists each changed address of 10h-FFh with its field name and both values,
      the password's bytes never among them; C(boot_sequence), C(eeprom) (a count of bytes
      only), C(chipset_1031) and C(resets) are null when they stay.
  returned: always
  type: dict
  sample: {"cmos": [{"address": "14", "field": "equipment", "before": "03", "after": "07"}],
           "boot_sequence": null, "eeprom": null, "chipset_1031": null,
           "resets": {"before": 0, "after": 1}}
backup_file:
  description: The backup captured before the update.
  returned: when C(backup) is set and the update was run
  type: str
  sample: /var/lib/tembra/golden-backup-20261230T081502Z.dat
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tembra.fleet.plugins.module_utils.tembra import (
    Arguments,
    Tembra,
    common_argument_spec,
    file_argument,
    outcome,
    plan_failure,
    timestamped_file,
)

PASSWORD_STATES = {
    "installed": ("none", "installed"),
    "removed": ("installed", "none"),
    "replaced": ("installed", "installed (another one)"),
}


def update_arguments(name, p):
    a = Arguments(name, "/u")
    if p["password"]:
        a.add_secret("/pap", p["password"])
    if p["new_password"]:
        a.add_secret("/newpap", p["new_password"])
    elif not p["reboot"]:
        a.add("/n")
    if p["skip_48h"]:
        a.add("/ski")
    if p["any_level"]:
        a.add("/man")
    return a


def plan_diff(plan, machine, src):
    """Before and after of every field the update changes."""
    before, after = [], []
    changes = plan.get("changes") or {}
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
    states = PASSWORD_STATES.get(plan.get("password"))
    if states:
        before.append("administrative password: %s" % states[0])
        after.append("administrative password: %s" % states[1])
    return dict(
        before="".join(line + "\n" for line in before),
        after="".join(line + "\n" for line in after),
        before_header="machine %s" % (plan.get("machine") or machine or "(default)"),
        after_header="data file %s" % src,
    )


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        src=dict(type="path", required=True),
        password=dict(type="str", no_log=True),
        new_password=dict(type="str", no_log=True),
        skip_48h=dict(type="bool", default=False),
        any_level=dict(type="bool", default=False),
        reboot=dict(type="bool", default=True),
        backup=dict(type="bool", default=False),
        backup_dir=dict(type="path"),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    t = Tembra(module)
    src = os.path.abspath(p["src"])
    folder, name = file_argument(src)
    args = update_arguments(name, p)
    cmd = ["tembra"] + args.shown

    plan = t.plan(args, folder)
    if plan.get("exit_code") != 0:
        plan_failure(module, plan, cmd, restarted=False)

    result = outcome(plan)
    result.update(cmd=cmd, restarted=False)
    if module._diff:
        result["diff"] = plan_diff(plan, t.machine, src)
    if not plan.get("configuration_changed"):
        module.exit_json(changed=False, **result)
    if module.check_mode:
        module.exit_json(changed=True, **result)

    if p["backup"]:
        stem, ext = os.path.splitext(os.path.basename(src))
        try:
            backup = timestamped_file(p["backup_dir"] or folder, stem, ext)
        except OSError as e:
            module.fail_json(msg="cannot make a backup file: %s" % e, changed=False, **result)
        b_folder, b_name = file_argument(backup)
        b_args = Arguments(b_name, "/c")
        if p["password"]:
            b_args.add_secret("/pap", p["password"])
        rc, out, err = t.tembra(b_args, b_folder)
        if rc != 0:
            os.unlink(backup)
            result.update(rc=rc, output=out, errors=err, meaning=None)
            module.fail_json(
                msg="the backup capture ended with exit code %d; the update was not run" % rc,
                changed=False,
                backup_cmd=["tembra"] + b_args.shown,
                **result
            )
        result["backup_file"] = backup

    rc, out, err = t.tembra(args, folder)
    result.update(rc=rc, output=out, errors=err)
    if rc != 0:
        # The machine changed between the plan and the run; what the run did is its own.
        result["meaning"] = None
        module.fail_json(msg="tembra ended with exit code %d (the plan said 0)" % rc, changed=True, **result)
    result["restarted"] = result["would_restart"]
    module.exit_json(changed=True, **result)


if __name__ == "__main__":
    main()
