#!/usr/bin/env bash
# Tests the aarch64 wheel as a user of an arm64 Debian would get it: builds the
# wheel for Python 3.11 (scripts/build_wheels.sh), installs it with its test
# extras for Debian's arm64 Python 3.11 into a folder of its own, and runs the
# tests with that Python under user-mode emulation (qemu-aarch64-static), from
# a folder outside the sources. Debian's arm64 Python is only unpacked into a
# sysroot under build/ (scripts/aarch64_sysroot.sh), never installed.
#
#   bash scripts/test_aarch64.sh [TEST FILE ...] [-- extra pytest arguments]
#
# Test files are named as under tests/ (default: the whole suite). Where the
# kernel lets qemu be registered for arm64 programs (binfmt_misc), tests that
# start another interpreter run as well; elsewhere they are left out and the
# run says so. qemu-user-static comes from Debian's packages if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
WORK="$ROOT/build/aarch64/test"
VERSION=3.11

files=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$ROOT/tests/$1"); shift; done
[ "${1:-}" != -- ] || shift
[ ${#files[@]} -gt 0 ] || files=("$ROOT/tests")

if ! command -v qemu-aarch64-static >/dev/null 2>&1; then
  echo "== installing qemu-user-static"
  as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
  "${as_root[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq qemu-user-static >/dev/null
fi
QEMU="$(command -v qemu-aarch64-static)"
SYSROOT="$(bash scripts/aarch64_sysroot.sh)"
PY="$SYSROOT/usr/bin/python$VERSION"

# Registering qemu for arm64 programs lets an emulated Python start another
# one (sys.executable) the way the tests do. It needs binfmt_misc, which a
# container's kernel may refuse.
binfmt=0
misc=/proc/sys/fs/binfmt_misc
# DUZIV_AARCH64_BINFMT=0 runs as a kernel that refuses would.
[ "${DUZIV_AARCH64_BINFMT:-1}" = 1 ] || misc=/nonexistent
if [ "$misc" != /nonexistent ] && [ ! -e "$misc/register" ]; then
  mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null || true
fi
if [ -e "$misc/qemu-aarch64" ] && grep -q '^enabled' "$misc/qemu-aarch64"; then
  binfmt=1
elif [ -w "$misc/register" ]; then
  # Debian's own rule for the static emulator, with F so that it is found
  # from any folder; only the magic and mask of arm64 ELF executables.
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  if printf '%s' ":qemu-aarch64:M::$magic:$mask:$QEMU:F" >"$misc/register" 2>/dev/null; then
    binfmt=1
  fi
fi

DUZIV_WHEEL_ARCHS=aarch64 DUZIV_WHEEL_DIR="$WORK/wheels" bash scripts/build_wheels.sh "$VERSION"
wheels=("$WORK/wheels"/duziv-*-cp311-cp311-*manylinux_2_17_aarch64*.whl)

# The wheel and its test extras, for arm64 Python 3.11, by the host's pip:
# pure-Python wheels and the manylinux aarch64 ones of numpy and Pillow.
site="$WORK/site"
rm -rf "$site"
"$ROOT/build/wheel-tools/bin/python" -m pip install --quiet --target "$site" \
  --platform manylinux2014_aarch64 --python-version "$VERSION" --implementation cp \
  --abi cp311 --only-binary=:all: "${wheels[0]}[test]" 2>&1 | grep -v '^WARNING: Location' >&2 || true
test -d "$site/duziv_tools"

export QEMU_LD_PREFIX="$SYSROOT"
# The pyenv interpreters are x86_64 ones: on the arm64 system being played
# there is no other Python to try the module with.
export PYENV_ROOT="$WORK/no-pyenv"
export PYTHONPATH="$site"
run=("$QEMU" -L "$SYSROOT" "$PY")
deselect=()
if [ "$binfmt" -eq 0 ]; then
  echo "== binfmt_misc refused: tests that start another interpreter are left out"
  export PYTHONPATH="$site:$ROOT/scripts"
  deselect=(-p no_subprocess_plugin)
  run_note="without the tests that start another interpreter"
else
  run_note="with qemu registered for arm64 programs"
fi

outside="$(mktemp -d)"
trap 'rm -rf "$outside"' EXIT
cd "$outside"
"${run[@]}" -c 'import duziv, platform, sys
assert duziv.__file__.startswith(sys.argv[1] + "/"), duziv.__file__
print("== emulated", platform.machine(), "Python", platform.python_version(), "duziv from", duziv.__file__)' "$site"
echo "== aarch64 tests ($run_note)"
start=$SECONDS
status=0
"${run[@]}" -m pytest -p no:cacheprovider -q "${deselect[@]}" "${files[@]}" "$@" || status=$?
echo "== aarch64 tests took $((SECONDS - start)) s"
exit "$status"
