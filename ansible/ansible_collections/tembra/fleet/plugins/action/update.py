# SPDX-License-Identifier: GPL-2.0-or-later
# -*- coding: utf-8 -*-
"""The action of tembra.fleet.update: with remote_src false, the controller's data file goes to
the host inside the module's arguments, so that carrying it costs no task, transfer or module run
of its own (and, with pipelining, never touches the host's disk outside stage_dir). A backup's
name gets the host's inventory name."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import os

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_native
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase

MODULE = "tembra.fleet.update"
# The largest data file: the image and four sections of FFFFh bytes, well under this.
MAX_DATA_FILE = 4 << 20


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args.copy()
        if "content" in args:
            result.update(failed=True, msg="content is set by the action itself: give src and remote_src")
            return result
        try:
            remote = boolean(args.get("remote_src", True), strict=True)
        except TypeError as e:
            result.update(failed=True, msg="remote_src: %s" % to_native(e))
            return result
        if not remote and args.get("src"):
            try:
                real = self._loader.get_real_file(self._find_needle("files", args["src"]), decrypt=True)
                with open(real, "rb") as f:
                    data = f.read(MAX_DATA_FILE + 1)
            except (AnsibleError, OSError) as e:
                result.update(failed=True, msg="src %s on the controller: %s" % (args["src"], to_native(e)))
                return result
            if len(data) > MAX_DATA_FILE:
                result.update(failed=True, msg="src %s is larger than any data file" % args["src"])
                return result
            args["content"] = base64.b64encode(data).decode("ascii")
        # A backup is named after the host as the inventory knows it.
        if "backup_stem" not in args and args.get("src") and (task_vars or {}).get("inventory_hostname"):
            stem = os.path.splitext(os.path.basename(args["src"]))[0]
            args["backup_stem"] = "%s-%s" % (stem, task_vars["inventory_hostname"].replace("/", "_"))
        result.update(self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars))
        self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
