#!/usr/bin/python
# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: capture
short_description: Capture a machine's firmware configuration into a tembra data file
version_added: 1.0.0
description:
  - Captures the machine's configuration into C(dest) as C(tembra DEST /c) does, with C(/pap)
    when a password is given, in one call of C(tembra-tool rollout --capture) that holds the
    machine's lock throughout.
  - The capture is rehearsed first with tembra's own code on a copy of the machine; when it
    would not end with exit code 0 the task fails with that code, its meaning and tembra's
    output, and nothing is written.
  - The rehearsed capture's bytes are compared with what C(dest) holds, every byte (those
    derived from the password too), without showing any of them. The task is C(changed) only
    when they differ, in check mode and in the real run alike; only then is tembra's capture
    run, which writes C(dest) as tembra does (through a symbolic link, a new file with mode
    0600).
extends_documentation_fragment:
  - action_common_attributes
  - tembra.fleet.common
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
      - It reaches tembra-tool on its command line; it is never returned or logged.
    type: str
author:
  - tembra maintainers (@tembra-maintainers)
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
    - tembra's exit code; when tembra was not run (check mode, nothing to change, or a rehearsal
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

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tembra.fleet.plugins.module_utils.tembra import (
    Arguments,
    Tembra,
    common_argument_spec,
    failure_message,
    outcome,
)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        dest=dict(type="path", required=True),
        password=dict(type="str", no_log=True),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    t = Tembra(module)
    dest = os.path.abspath(module.params["dest"])
    if os.path.isdir(dest):
        module.fail_json(msg="dest %s is a folder" % dest)

    # Run in dest's folder, where the tool names dest to tembra by its own name.
    folder = os.path.dirname(dest)
    args = Arguments("rollout", dest, "--capture")
    if module.params["password"]:
        args.add_secret("--pap", module.params["password"])
    if module.check_mode:
        args.add("--check")
    rc, doc = t.rollout(args, folder)
    capture = doc.get("capture") or {}
    result = outcome(doc)
    result.update(dest=dest, length=capture.get("length"), sections=capture.get("sections"))
    if rc != 0:
        module.fail_json(msg=failure_message(doc), changed=False, **result)
    module.exit_json(changed=bool(doc.get("changed")), **result)


if __name__ == "__main__":
    main()
