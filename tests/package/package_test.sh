#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, built from a build folder by cpack and installed into a scratch root with
# dpkg: its control fields and files, a capture with the installed tembra on a machine of the
# test's own, the installed manual page found by man, lintian without errors, and a removal that
# leaves no file behind. Nothing outside the scratch folder is touched.
#
#   package_test.sh BUILD_DIR COLLECTION DOS
#
# COLLECTION is 1 when the build makes the Ansible collection's tarball, else 0; DOS is 1 when it
# makes TEMBRA.COM, which the package then ships as it was built. Exits 77 (skipped) when a tool it
# needs is missing.
set -euo pipefail

build="$1"
collection="$2"
dos="${3:-0}"

skip() { echo "package test skipped: $*"; exit 77; }
fail() { echo "package test: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg fakeroot cpack dpkg-shlibdeps man; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tembra-package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Build the package.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=("$scratch"/out/tembra_*.deb)
[ -f "${deb[0]}" ] || fail "cpack made no .deb in $scratch/out"
deb="${deb[0]}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tembra ] || fail "Package is \"$(field Package)\""
[ "$(field Section)" = utils ] || fail "Section is \"$(field Section)\""
[ "$(field Priority)" = optional ] || fail "Priority is \"$(field Priority)\""
[ -n "$(field Description)" ] || fail "no Description"

# Every dependency is one this Debian has installed, at a version that satisfies it.
depends="$(field Depends)"
if [ -n "$depends" ]; then
  IFS=',' read -ra deps <<<"$depends"
  for dep in "${deps[@]}"; do
    dep="${dep# }"
    name="${dep%% *}"
    have="$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null)" || fail "Depends names $name, which is not installed"
    if [[ "$dep" =~ \((\>=|\<=|\>\>|\<\<|=)\ ([^\)]+)\) ]]; then
      op="${BASH_REMATCH[1]}"
      want="${BASH_REMATCH[2]}"
      case "$op" in '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;; esac
      dpkg --compare-versions "$have" "$op" "$want" || fail "Depends wants $dep; this machine has $have"
    fi
  done
fi

# The files the package holds.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$scratch/contents"
expected=(
  /usr/bin/tembra
  /usr/bin/tembra-tool
  /usr/libexec/tembra/tembra-run-com
  /usr/share/man/man1/tembra.1.gz
  /usr/share/man/man1/tembra-tool.1.gz
  /usr/share/bash-completion/completions/tembra
  /usr/share/bash-completion/completions/tembra-tool
  /usr/share/doc/tembra/README.md
  /usr/share/doc/tembra/copyright
  /usr/share/doc/tembra/changelog.gz
  /usr/share/tembra/ansible/ansible.cfg
  /usr/share/tembra/ansible/playbooks/rollout.yml
  /usr/share/tembra/ansible/inventory/example.yml
  /usr/share/tembra/ansible/ansible_collections/tembra/fleet/galaxy.yml
  /usr/share/tembra/ansible/ansible_collections/tembra/fleet/plugins/modules/update.py
)
if [ "$collection" = 1 ]; then
  expected+=(/usr/share/tembra/ansible/tembra-fleet-1.1.0.tar.gz)
fi
if [ "$dos" = 1 ]; then
  expected+=(/usr/share/tembra/dos/TEMBRA.COM)
fi
for f in "${expected[@]}"; do
  grep -qx "$f" "$scratch/contents" || fail "the package has no $f"
done

# Install into a scratch root with its own, empty dpkg database. Its Depends were checked against
# this machine above; the scratch root has none of them.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { fakeroot dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless "$@"; }
dpkg_root -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
[ -x "$root/usr/bin/tembra" ] || fail "dpkg -i left no $root/usr/bin/tembra"
gzip -t "$root"/usr/share/man/man1/*.1.gz "$root/usr/share/doc/tembra/changelog.gz" ||
  fail "a compressed page or the changelog is damaged"
if [ "$dos" = 1 ]; then
  cmp -s "$root/usr/share/tembra/dos/TEMBRA.COM" "$build/dos/TEMBRA.COM" ||
    fail "the installed TEMBRA.COM is not the one built"
fi

# The installed tembra captures the default machine of a home of the test's own.
home="$scratch/home"
mkdir -p "$home" "$scratch/run"
(
  cd "$scratch/run"
  env -u TEMBRA_MACHINE HOME="$home" XDG_STATE_HOME="$home/state" PATH="$root/usr/bin:$PATH" \
    tembra CONFIG1.DAT /c /q </dev/null >"$scratch/tembra.out" 2>&1
) || { cat "$scratch/tembra.out" >&2; fail "the installed tembra CONFIG1.DAT /c /q failed"; }
[ -s "$scratch/run/CONFIG1.DAT" ] || fail "the installed tembra wrote no CONFIG1.DAT"
env -u TEMBRA_MACHINE HOME="$home" XDG_STATE_HOME="$home/state" "$root/usr/bin/tembra-tool" \
  inspect "$scratch/run/CONFIG1.DAT" >"$scratch/inspect.out" 2>&1 ||
  { cat "$scratch/inspect.out" >&2; fail "the installed tembra-tool inspect failed"; }

# The installed run-com finds its emulator beside the package's tembra-tool, and the emulator
# its shared library (a Depends of the package): a program that exits with 5.
printf '\270\005\114\315\041' >"$scratch/run/EXIT5.COM"
code=0
(cd "$scratch/run" && env -u TEMBRA_MACHINE HOME="$home" XDG_STATE_HOME="$home/state" \
  "$root/usr/bin/tembra-tool" run-com EXIT5.COM >"$scratch/run-com.out" 2>&1) || code=$?
[ "$code" = 5 ] || { cat "$scratch/run-com.out" >&2; fail "the installed tembra-tool run-com ended with $code, not 5"; }
grep -q 'libx86emu3' <<<"$depends" || fail "Depends names no libx86emu3: $depends"

# man finds the installed page.
page="$(MANPATH="$root/usr/share/man" man -w tembra 2>&1)" || fail "man -w tembra: $page"
[ "$page" = "$root/usr/share/man/man1/tembra.1.gz" ] || fail "man -w tembra found \"$page\""

# lintian, where it is installed: no error.
if command -v lintian >/dev/null 2>&1; then
  lintian --no-tag-display-limit "$deb" >"$scratch/lintian.out" 2>&1 || true
  if grep -q '^E: ' "$scratch/lintian.out"; then
    cat "$scratch/lintian.out" >&2
    fail "lintian reports errors"
  fi
  grep -q '^W: ' "$scratch/lintian.out" && sed -n 's/^W: /lintian warning: /p' "$scratch/lintian.out"
else
  echo "package test: lintian is not installed; not run"
fi

# Removal leaves no file of the package behind.
dpkg_root --purge tembra >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge failed"; }
left="$(find "$root" -path "$root/var" -prune -o ! -type d -print)"
[ -z "$left" ] || fail "dpkg --purge left: $left"
[ ! -e "$root/usr/share/doc/tembra" ] || fail "dpkg --purge left $root/usr/share/doc/tembra"

echo "package test: $(basename "$deb") built, installed, run and removed"
