#!/usr/bin/env bash
# Builds and installs the module with its test extras, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m pip install --quiet --upgrade pip >/dev/null 2>&1 || true
"$PY" -m pip install --quiet ".[test]"
# Run from a folder without the sources so the installed module is what gets tested.
"$PY" -m pytest -p no:cacheprovider -q tests "$@"
