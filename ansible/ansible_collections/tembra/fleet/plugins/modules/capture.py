#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: capture
short_description: Capture a machine's firmware configuration into a tembra data file
version_added: 1.0.0
description:
  - Runs C(tembra DEST /c) on the host, with C(/pap) when a password is given, so that C(dest)
    holds the machine's configuration.
  - C(tembra-tool plan) runs the capture first on a copy of the machine; when it would not end
    with exit code 0 the task fails with that code, its meaning and tembra's output, and
    tembra is not run.
  - The capture is made into a new file beside C(dest) (mode 0600) and put in its place in one
    rename only when its contents differ from what C(dest) held, so the task is C(changed)
    only then. An existing C(dest) keeps its mode and owner.
  - In check mode nothing is run or written; the plan's bytes are compared with C(dest). The
    bytes that the plan does not show (those derived from the password) are left out of that
    comparison.
extends_documentation_fragment:
  - action_common_attributes
  - tembra.fleet.common
  - tembra.fleet.common.TEMBRA
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  platform:
    platforms: posix
options:
  dest:
    description:
      - The data file on the host to capture into.
      - It holds the machine's CMOS, the password's encoding among it, so keep it private.
    type: path
    required: true
  password:
    description:
      - The administrative password, as the scan codes in hexadecimal that tembra's C(/pap) takes
        (C(101112) for q, w, e).
      - Needed when the machine has a password installed.
      - It reaches tembra on its command line; it is never returned or logged.
    type: str
author:
  - tembra contributors (!UNKNOWN)
"""

EXAMPLES = r"""
- name: Capture the golden machine
  tembra.fleet.capture:
    dest: /var/lib/tembra/golden.dat
    machine: /var/lib/tembra/machine.json
    password: "{{ tembra_password }}"
"""

RETURN = r"""
dest:
  description: The data file.
  returned: always
  type: str
  sample: /var/lib/tembra/golden.dat
rc:
  description:
    - tembra's exit code; when tembra was not run (check mode, or a plan that fails), the code the
      plan says it would end with.
  returned: always
  type: int
  sample: 0
meaning:
  description: What the exit code means.
  returned: always
  type: str
  sample: the capture or update completed
output:
  description: tembra's standard output, verbatim.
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
  sample: ["tembra", "golden.dat", "/c", "/pap", "**"]
length:
  description: The length of the data file in bytes.
  returned: success
  type: int
  sample: 1170
sections:
  description: The data file's sections, each with its tag, length and whether its sum is sound.
  returned: success
  type: list
  elements: dict
  sample: [{"tag": "EEPROM", "length": 0, "sum_ok": true}]
"""

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tembra.fleet.plugins.module_utils.tembra import (
    Arguments,
    Tembra,
    common_argument_spec,
    file_argument,
    outcome,
    plan_failure,
    read_bytes,
    replace_file,
    same_as_shown,
)


def arguments(data_file, password):
    a = Arguments(data_file, "/c")
    if password:
        a.add_secret("/pap", password)
    return a


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        dest=dict(type="path", required=True),
        password=dict(type="str", no_log=True),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    t = Tembra(module)
    dest = os.path.abspath(module.params["dest"])
    password = module.params["password"]
    if os.path.isdir(dest):
        module.fail_json(msg="dest %s is a folder" % dest)

    folder, name = file_argument(dest)
    planned = arguments(name, password)
    plan = t.plan(planned, folder)
    if plan.get("exit_code") != 0:
        plan_failure(module, plan, ["tembra"] + planned.shown, dest=dest)

    capture = plan.get("capture") or {}
    result = outcome(plan)
    del result["changes"], result["would_restart"], result["password"]
    result.update(dest=dest, length=capture.get("length"), sections=capture.get("sections"))

    if module.check_mode:
        differs = not same_as_shown(capture.get("hex", ""), read_bytes(dest))
        module.exit_json(changed=differs, cmd=["tembra"] + planned.shown, **result)

    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(dest) + ".", suffix=".tmp")
    os.close(fd)
    try:
        _, tmp_name = file_argument(tmp)
        run = arguments(tmp_name, password)
        rc, out, err = t.tembra(run, folder)
        result.update(rc=rc, output=out, errors=err)
        cmd = ["tembra"] + planned.shown
        if rc != 0:
            if rc != plan.get("exit_code"):
                result["meaning"] = None
            module.fail_json(msg="tembra ended with exit code %d" % rc, cmd=cmd, changed=False, **result)
        captured = read_bytes(tmp)
        result["length"] = len(captured)
        changed = captured != read_bytes(dest)
        if changed:
            replace_file(tmp, dest)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    module.exit_json(changed=changed, cmd=cmd, **result)


if __name__ == "__main__":
    main()
