# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-
"""Records every task result of a run, one JSON object a line, in the file named by
TEMBRA_FLEET_RECORD, so that the fleet test can read each host's outcome. The results are the ones
the other callbacks see, after Ansible has removed what no_log hides."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: fleet_record
type: aggregate
short_description: Record task results for the fleet test
description: Writes each task result as a line of JSON to the file named by TEMBRA_FLEET_RECORD.
requirements:
  - enabled in ANSIBLE_CALLBACKS_ENABLED
"""

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "fleet_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._out = open(os.environ["TEMBRA_FLEET_RECORD"], "a")

    def _record(self, result, status):
        line = dict(
            host=result._host.get_name(),
            task=result._task.get_name(),
            status=status,
            result=result._result,
        )
        self._out.write(json.dumps(line, default=str) + "\n")
        self._out.flush()

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")
