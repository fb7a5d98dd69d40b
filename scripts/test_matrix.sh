#!/usr/bin/env bash
# Builds and repairs an x86_64 wheel for each supported CPython found among the
# pyenv interpreters (scripts/build_wheels.sh), installs each into a fresh virtual
# environment of its own interpreter with the test extras, and runs the whole
# suite there against the installed wheel, from a folder outside the sources.
# A missing interpreter is reported and skipped, but 3.11 and one of 3.12 and
# 3.13 must be there. The aarch64 wheel is tested by scripts/test_aarch64.sh.
#
#   bash scripts/test_matrix.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
WORK="$ROOT/build/matrix"
rm -rf "$WORK"
mkdir -p "$WORK"

SUPPORTED=(3.9 3.10 3.11 3.12 3.13)
mapfile -t found < <(bash scripts/find_pythons.sh "${SUPPORTED[@]}")
versions=()
for entry in "${found[@]}"; do versions+=("${entry%% *}"); done
have() { [[ " ${versions[*]} " == *" $1 "* ]]; }
summary=()
for version in "${SUPPORTED[@]}"; do
  have "$version" || summary+=("Python $version: not found, skipped")
done
if ! have 3.11 || ! { have 3.12 || have 3.13; }; then
  echo "the matrix needs Python 3.11 and one of 3.12 and 3.13; found: ${versions[*]:-none}" >&2
  exit 1
fi

# DUZIV_MATRIX_WHEELS names a folder where scripts/build_wheels.sh has put the
# x86_64 wheels already (CI builds them while other jobs run); otherwise
# they are built here.
WHEELS="${DUZIV_MATRIX_WHEELS:-$WORK/wheels}"
if [ -z "${DUZIV_MATRIX_WHEELS:-}" ]; then
  DUZIV_WHEEL_ARCHS=x86_64 DUZIV_WHEEL_DIR="$WHEELS" bash scripts/build_wheels.sh "${versions[@]}"
fi

# Each run of the suite is one process at a time, mostly: JOBS of them side
# by side (default: as many as there are processors, at least 2) keep every
# core busy. Each run writes its own log, shown whole when it ends.
JOBS="${DUZIV_MATRIX_JOBS:-$(( $(nproc) > 2 ? $(nproc) : 2 ))}"
outside="$(mktemp -d)"
# mktemp makes it for its owner alone; the tests that save as an unprivileged
# user need to reach their temporary folders below it, as under /tmp.
chmod 0755 "$outside"
trap 'rm -rf "$outside"' EXIT
for entry in "${found[@]}"; do
  version="${entry%% *}"
  python="${entry#* }"
  tag="cp${version/./}"
  wheels=("$WHEELS"/duziv-*-"$tag"-"$tag"-*manylinux_2_17_x86_64*.whl)
  [ -f "${wheels[0]}" ] || { echo "no x86_64 wheel for Python $version in $WHEELS" >&2; exit 1; }
  echo "== Python $version: ${wheels[0]##*/} in a fresh virtual environment"
  venv="$WORK/venv-$version"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet "${wheels[0]}[test]"
done

# Runs the suite with Python $1's environment; its log is $WORK/pytest-$1.log.
run_suite() {
  # A temporary folder of its own too: runs side by side share nothing.
  local version="$1" venv="$WORK/venv-$1" here="$outside/$1"
  mkdir -p "$here"
  # The module and the door must come from the wheel just installed, not from a build folder.
  cd "$here" && "$venv/bin/python" -c \
      'import duziv, _duziv_tools, sys; assert all(m.__file__.startswith(sys.prefix + "/") for m in (duziv, _duziv_tools)), (duziv.__file__, _duziv_tools.__file__)' \
    && TMPDIR="$here" "$venv/bin/python" -m pytest -p no:cacheprovider -q "$ROOT/tests" "${@:2}"
}

declare -A pids=()
# Without job control, bash starts a background command with SIGINT ignored,
# which every interpreter below it inherits: the tests that interrupt a load
# with SIGINT would fail. Each run is then a job of its own process group,
# ended with the script.
set -m
trap 'for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done; rm -rf "$outside"' EXIT
report() {
  local version="$1" status="$2" log="$WORK/pytest-$1.log"
  echo "== Python $version: the suite"
  cat "$log"
  if [ "$status" -eq 0 ]; then
    summary+=("Python $version: $(tail -n 1 "$log")")
  else
    summary+=("Python $version: FAILED: $(tail -n 1 "$log")")
    failed=1
  fi
}
# Waits for the earliest started run still going and reports it.
reap() {
  local version status=0
  for version in "${versions[@]}"; do
    [ -n "${pids[$version]:-}" ] || continue
    wait "${pids[$version]}" || status=$?
    unset "pids[$version]"
    report "$version" "$status"
    return
  done
}
failed=0
for version in "${versions[@]}"; do
  [ "${#pids[@]}" -lt "$JOBS" ] || reap
  run_suite "$version" "$@" >"$WORK/pytest-$version.log" 2>&1 &
  pids[$version]=$!
done
while [ "${#pids[@]}" -gt 0 ]; do reap; done

echo "== matrix"
printf "%s\n" "${summary[@]}" | sort -V
exit "$failed"
