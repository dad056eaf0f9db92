#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The tembra.fleet collection as a user and Ansible's own checks see it:

  - every module compiles (python3 -m py_compile);
  - ansible-doc renders every module, with its options, examples and return values;
  - the module validator of `ansible-test sanity --test validate-modules` finds nothing beyond
    the collection's tests/sanity/ignore-2.14.txt. ansible-test itself installs the validator's
    requirements from the network; without one, the validator it runs is run here directly, on
    the system's Python (python3-voluptuous), and skipped with a message when that is missing;
  - ansible-lint's production profile finds nothing in ansible/ (the collection, the playbook and
    the example), when ansible-lint is installed;
  - ansible-galaxy collection build makes the tarball, without build leftovers in it.

Exit 77 (ctest's skip) when ansible-doc is not installed.
"""

import argparse
import glob
import json
import os
import py_compile
import shutil
import subprocess
import sys
import tarfile
import tempfile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    if not shutil.which("ansible-doc"):
        print("ansible-doc is not installed (Debian's ansible-core): the collection test is skipped")
        return 77
    root = os.path.join(args.source, "ansible")
    collection = os.path.join(root, "ansible_collections", "tembra", "fleet")
    modules = sorted(glob.glob(os.path.join(collection, "plugins", "modules", "*.py")))
    names = [os.path.splitext(os.path.basename(m))[0] for m in modules]
    check(names == ["capture", "facts", "update"], "modules: %s" % names)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=root, ANSIBLE_NOCOLOR="1")

    work = tempfile.mkdtemp(prefix="tembra-collection-")
    try:
        for path in modules + glob.glob(os.path.join(collection, "plugins", "*", "*.py")):
            try:
                py_compile.compile(path, cfile=os.path.join(work, "compiled.pyc"), doraise=True)
            except py_compile.PyCompileError as e:
                check(False, "py_compile %s: %s" % (path, e))

        for name in names:
            p = subprocess.run(["ansible-doc", "tembra.fleet." + name], capture_output=True, text=True, env=env)
            check(p.returncode == 0 and not p.stderr.strip(), "ansible-doc %s: %d %s" % (name, p.returncode, p.stderr))
            for part in ("OPTIONS", "EXAMPLES", "RETURN VALUES", "machine"):
                check(part in p.stdout, "ansible-doc %s shows no %s" % (name, part))

        validate(collection, modules, env)
        lint(root, env)

        p = subprocess.run(
            ["ansible-galaxy", "collection", "build", "--output-path", work, collection],
            capture_output=True, text=True, env=env,
        )
        tarball = os.path.join(work, "tembra-fleet-1.1.0.tar.gz")
        check(p.returncode == 0 and os.path.exists(tarball), "galaxy build: %s %s" % (p.stdout, p.stderr))
        if os.path.exists(tarball):
            with tarfile.open(tarball) as t:
                members = t.getnames()
            for want in ("MANIFEST.json", "FILES.json", "plugins/modules/update.py",
                         "plugins/module_utils/tembra.py", "plugins/doc_fragments/common.py", "meta/runtime.yml"):
                check(want in members, "the tarball lacks %s" % want)
            stray = [m for m in members if "__pycache__" in m or m.endswith((".pyc", ".tar.gz"))]
            check(not stray, "the tarball holds build leftovers: %s" % stray)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("collection test: %d failures" % len(failures))
    return 1 if failures else 0


def lint(root, env):
    """ansible-lint's production profile on the collection, the playbook and the example."""
    if not shutil.which("ansible-lint"):
        print("ansible-lint is not installed: skipped")
        return
    p = subprocess.run(["ansible-lint", "--offline", "--profile", "production", "--nocolor"],
                       capture_output=True, text=True, env=env, cwd=root)
    check(p.returncode == 0, "ansible-lint --profile production:\n%s%s" % (p.stdout[-3000:], p.stderr[-3000:]))


def validate(collection, modules, env):
    # The Python that Ansible itself runs on, and the validator that ansible-test ships.
    with open(shutil.which("ansible-doc")) as f:
        python = f.readline()[2:].split()[0]
    probe = subprocess.run(
        [python, "-c", "import os, ansible_test, voluptuous, yaml; print(os.path.dirname(ansible_test.__file__))"],
        capture_output=True, text=True,
    )
    validator = os.path.join(probe.stdout.strip(), "_util", "controller", "sanity", "validate-modules", "validate.py")
    if probe.returncode != 0 or not os.path.exists(validator):
        print("validate-modules: ansible-test or its requirements (python3-voluptuous) are missing: skipped")
        return
    rel = [os.path.relpath(m, collection) for m in modules]
    p = subprocess.run(
        [python, validator, "--format", "json", "--arg-spec", "--collection", "ansible_collections/tembra/fleet",
         "--collection-version", "1.1.0"] + rel,
        capture_output=True, text=True, env=env, cwd=collection,
    )
    check(p.returncode in (0, 3) and not p.stderr.strip(), "validate-modules: %d %s" % (p.returncode, p.stderr))
    ignored = set()
    with open(os.path.join(collection, "tests", "sanity", "ignore-2.14.txt")) as f:
        for line in f:
            path, code = line.split("#", 1)[0].split()
            ignored.add((path, code.split(":", 1)[1]))
    report = json.loads(p.stdout or "{}")
    for path, found in report.items():
        for e in found.get("errors", []):
            check((path, e["code"]) in ignored, "validate-modules %s: %s %s" % (path, e["code"], e["msg"]))
    print("validate-modules: %d modules checked" % len(report))


if __name__ == "__main__":
    sys.exit(main())
