#!/usr/bin/python
# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: facts
short_description: Gather facts about a machine that tembra runs on
version_added: 1.0.0
description:
  - Reads the machine with C(tembra-tool machine show --json) and sets the fact C(tembra)
    with its BIOS level, whether an administrative password is installed (never its value),
    the number of restarts and the last tembra run's exit code.
  - Changes nothing on the host.
extends_documentation_fragment:
  - action_common_attributes
  - action_common_attributes.facts
  - tembra.fleet.common
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    platforms: posix
author:
  - tembra maintainers (@tembra-maintainers)
"""

EXAMPLES = r"""
- name: Read the machine
  tembra.fleet.facts:
    machine: /var/lib/tembra/machine.json

- name: Stop where the last run did not succeed
  ansible.builtin.assert:
    that: ansible_facts.tembra.last_run_exit_code in [none, 0]
"""

RETURN = r"""
ansible_facts:
  description: The facts, under the name C(tembra).
  returned: always
  type: complex
  contains:
    tembra:
      description: What the machine is and how its last run ended.
      type: complex
      contains:
        machine:
          description: The machine file read.
          type: str
          sample: /var/lib/tembra/machine.json
        bios_level:
          description: The BIOS level that tembra compares, or null on a machine that tembra does not support.
          type: str
          sample: 2C0105XEU
        supported:
          description: Whether tembra supports the machine's BIOS.
          type: bool
        vpd_level:
          description: The level that the BIOS's VPD record names, or null when it has none.
          type: str
          sample: 2C0105XEU
        password_installed:
          description: Whether an administrative password is installed.
          type: bool
        restarts:
          description: How many restarts the machine has been asked for.
          type: int
          sample: 1
        enhanced_security:
          description: Whether the firmware's enhanced security is on.
          type: bool
        services:
          description: Which BIOS services answer (C(cmos), C(eeprom), C(vpd), C(ebda), C(smi)).
          type: dict
          sample: {"cmos": true, "eeprom": true, "vpd": true, "ebda": true, "smi": true}
        trace_events:
          description: The number of firmware events that the last run left.
          type: int
        last_run:
          description:
            - The machine's newest history entry (time, arguments as the run took them, every
              password and every argument it did not take as C(**), exit code, whether it
              restarted, events), or null when no run has reached the machine.
          type: dict
          sample: {"time": "2026-12-30T08:00:00Z", "arguments": ["golden.dat", "/u", "/pap", "**"],
                   "exit_code": 0, "restarted": true, "events": 250}
        last_run_exit_code:
          description: The exit code of the last run, or null when no run has reached the machine.
          type: int
          sample: 0
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tembra.fleet.plugins.module_utils.tembra import Tembra, common_argument_spec

KEPT = (
    "machine",
    "bios_level",
    "supported",
    "vpd_level",
    "password_installed",
    "restarts",
    "enhanced_security",
    "services",
    "trace_events",
)


def main():
    module = AnsibleModule(argument_spec=common_argument_spec(), supports_check_mode=True)
    shown = Tembra(module).show()
    facts = dict((key, shown.get(key)) for key in KEPT)
    last = shown.get("last_run")
    facts["last_run"] = last
    facts["last_run_exit_code"] = last.get("exit_code") if isinstance(last, dict) else None
    module.exit_json(changed=False, ansible_facts=dict(tembra=facts))


if __name__ == "__main__":
    main()
