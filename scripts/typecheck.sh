#!/usr/bin/env bash
# Installs the module with mypy, checks the type stubs against the built
# modules (duziv and the door, _duziv_tools) with stubtest, and type-checks duziv_tools/ and examples/ against the stubs.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
# DUZIV_INSTALL names a wheel built already to install instead of this tree;
# pip would keep an installed build of the same version, so it goes in anew.
if [ -n "${DUZIV_INSTALL:-}" ]; then
  "$PY" -m pip install --quiet --force-reinstall --no-deps "$DUZIV_INSTALL"
fi
"$PY" -m pip install --quiet "${DUZIV_INSTALL:-.}[typing,cli]"
# From outside the source tree, so only the installed module and stubs are seen.
# No allowlist: every name the modules have is in the stubs and nothing more.
(cd "${TMPDIR:-/tmp}" && "$PY" -m mypy.stubtest duziv _duziv_tools)
"$PY" -m mypy --strict --cache-dir "${TMPDIR:-/tmp}/duziv-mypy-cache" duziv_tools/ examples/
