# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The machine and the companion tool, for every module of the collection.
    DOCUMENTATION = r"""
options:
  machine:
    description:
      - The machine file on the host that the run is made on.
      - It is passed to tembra-tool as C(--machine).
      - Without it, the host's own choice holds, as for tembra run by hand there
        (C(TEMBRA_MACHINE) from the task's environment, else the default machine).
    type: path
  tembra_tool_bin:
    description:
      - The C(tembra-tool) program on the host.
      - Without it, C(tembra-tool) is looked for on the host's C(PATH).
    type: path
  tembra_bin:
    description:
      - Not used any more, and accepted so that plays that set it keep running.
      - C(tembra-tool) runs tembra's own code on the machine; C(tembra) itself is not needed
        on the host.
    type: path
requirements:
  - C(tembra-tool) on the host
"""
