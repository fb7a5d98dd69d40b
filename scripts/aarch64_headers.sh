#!/usr/bin/env bash
# Prints a folder of Python headers for building an aarch64 extension for the
# given Python version, under build/aarch64/include.
#
#   bash scripts/aarch64_headers.sh 3.12
#
# For 3.11 these are Debian's own arm64 headers (scripts/aarch64_sysroot.sh).
# For the other versions no arm64 build is at hand, so the pyenv headers are
# taken: they are the same for every architecture but pyconfig.h, and there
# only the x86-only assembler flags differ between two 64-bit little-endian
# Linux systems (type sizes and alignments are the same). Those flags are
# dropped, and the result is checked against Debian's 3.11 configuration: the
# 3.11 headers derived the same way must agree with it on every size,
# alignment, byte order and assembler flag.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
version="$1"
SYSROOT="$(bash scripts/aarch64_sysroot.sh)"
BASE="$ROOT/build/aarch64/include"

# pyconfig.h of an x86_64 build, made aarch64's, on stdout.
derive() {
  sed -E -e '/^#define HAVE_GCC_ASM_FOR_(X64|X87) /d' \
         -e 's/^#define PY_SUPPORT_TIER [0-9]+/#define PY_SUPPORT_TIER 2/' "$1"
}
# The lines of a pyconfig.h that depend on the processor.
arch_lines() {
  grep -E '^#define (SIZEOF_|ALIGNOF_|DOUBLE_IS_|WORDS_BIGENDIAN|HAVE_GCC_ASM_FOR_|HAVE_GCC_UINT128_T|HAVE_LONG_DOUBLE)' "$1" | sort
}
pyenv_include() {
  local entry
  entry="$(bash scripts/find_pythons.sh "$1" 2>/dev/null)"
  [ -n "$entry" ] || { echo "no pyenv Python $1 for its headers" >&2; return 1; }
  "${entry#* }" -c 'import sysconfig; print(sysconfig.get_paths()["include"])'
}

if [ "$version" = 3.11 ]; then
  out="$BASE/debian-3.11"
  if [ ! -f "$out/pyconfig.h" ]; then
    rm -rf "$out"
    mkdir -p "$out"
    cp -a "$SYSROOT/usr/include/python3.11/." "$out/"
    # Debian's pyconfig.h only picks the one for the architecture.
    cp "$SYSROOT/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h" "$out/pyconfig.h"
  fi
  echo "$out"
  exit 0
fi

out="$BASE/python$version"
if [ ! -f "$out/pyconfig.h" ]; then
  # The check first: the derivation must give Debian's answers for 3.11.
  ref="$SYSROOT/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h"
  host311="$(pyenv_include 3.11)/pyconfig.h"
  if ! diff <(derive "$host311" | arch_lines /dev/stdin) <(arch_lines "$ref") >&2; then
    echo "an aarch64 pyconfig.h derived from $host311 differs from Debian's above" >&2
    exit 1
  fi
  include="$(pyenv_include "$version")"
  rm -rf "$out"
  mkdir -p "$out"
  cp -a "$include/." "$out/"
  derive "$include/pyconfig.h" >"$out/pyconfig.h"
fi
echo "$out"
