#!/usr/bin/env bash
# Installs the module with mypy, checks the type stubs against the built
# modules (duziv and the door, _duziv_tools) with stubtest, and type-checks duziv_tools/ and examples/ against the stubs.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m pip install --quiet ".[typing,cli]"
# From outside the source tree, so only the installed module and stubs are seen.
# No allowlist: every name the modules have is in the stubs and nothing more.
(cd "${TMPDIR:-/tmp}" && "$PY" -m mypy.stubtest duziv _duziv_tools)
"$PY" -m mypy --strict --cache-dir "${TMPDIR:-/tmp}/duziv-mypy-cache" duziv_tools/ examples/
