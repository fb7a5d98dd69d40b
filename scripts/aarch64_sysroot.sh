#!/usr/bin/env bash
# Unpacks Debian's arm64 Python 3.11, the libraries it needs and its headers
# into a folder, build/aarch64/sysroot by default, and prints that folder.
# Nothing is installed into the host: apt runs with a state and cache of its
# own under build/aarch64/apt, so the host's package database never learns of
# arm64, and each package is only unpacked (dpkg-deb -x). The sysroot serves
# twice: its headers to build the aarch64 wheels, and its interpreter to test
# them under qemu-aarch64-static -L SYSROOT.
#
#   bash scripts/aarch64_sysroot.sh [SYSROOT]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
SYSROOT="${1:-$ROOT/build/aarch64/sysroot}"
case "$SYSROOT" in /*) ;; *) SYSROOT="$ROOT/$SYSROOT" ;; esac
APT="$ROOT/build/aarch64/apt"
STAMP="$SYSROOT/.duziv-sysroot"
PACKAGES=(python3.11 libpython3.11-dev)

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "${PACKAGES[*]}" ]; then
  echo "$SYSROOT"
  exit 0
fi

mkdir -p "$APT/state/lists/partial" "$APT/cache/archives/partial" "$APT/debs"
: >"$APT/state/status"
opts=(
  -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
  -o "Dir::State=$APT/state" -o "Dir::State::status=$APT/state/status"
  -o "Dir::Cache=$APT/cache" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root" -o "Acquire::Languages=none"
)
echo "== arm64 package lists (private apt state under $APT)" >&2
apt-get "${opts[@]}" update -qq >&2

# Everything the packages depend on, recursively; virtual names and
# alternatives that resolve to nothing are dropped by apt-cache itself
# (--no-* leaves out recommends and the like).
mapfile -t wanted < <(apt-cache "${opts[@]}" depends --recurse --no-recommends \
    --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    --no-pre-depends "${PACKAGES[@]}" \
  | sed -n 's/^\([a-z0-9][a-z0-9.+-]*\)\(:arm64\)\{0,1\}$/\1/p' | sort -u)
mapfile -t pre < <(apt-cache "${opts[@]}" depends --recurse --no-recommends \
    --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    "${PACKAGES[@]}" \
  | sed -n 's/^ *PreDepends: \([a-z0-9][a-z0-9.+-]*\).*/\1/p' | sort -u)
# A virtual package has no candidate version to download.
real=()
for p in "${wanted[@]}" "${pre[@]}"; do
  if apt-cache "${opts[@]}" show "$p:arm64" >/dev/null 2>&1 &&
     [ -n "$(apt-cache "${opts[@]}" policy "$p:arm64" | sed -n 's/^  Candidate: \(.*\)/\1/p' | grep -v none)" ]; then
    real+=("$p:arm64")
  fi
done
mapfile -t real < <(printf '%s\n' "${real[@]}" | sort -u)
echo "== downloading ${#real[@]} arm64 packages" >&2
(cd "$APT/debs" && apt-get "${opts[@]}" download -qq "${real[@]}" >&2)

rm -rf "$SYSROOT"
mkdir -p "$SYSROOT"
for deb in "$APT/debs"/*_arm64.deb "$APT/debs"/*_all.deb; do
  [ -e "$deb" ] || continue
  dpkg-deb -x "$deb" "$SYSROOT"
done
# Debian's merged /usr: the loader and the libraries are looked up under /lib.
for d in bin sbin lib; do
  if [ -d "$SYSROOT/$d" ] && [ ! -L "$SYSROOT/$d" ]; then
    cp -a "$SYSROOT/$d/." "$SYSROOT/usr/$d/"
    rm -rf "${SYSROOT:?}/$d"
  fi
  [ -e "$SYSROOT/$d" ] || ln -s "usr/$d" "$SYSROOT/$d"
done
test -x "$SYSROOT/usr/bin/python3.11"
test -f "$SYSROOT/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h"
printf '%s\n' "${PACKAGES[*]}" >"$STAMP"
echo "$SYSROOT"
