#!/usr/bin/env bash
# Builds and installs the module with its test extras into the current Python
# (PYTHON, default python3), then runs every test. The tests import the
# installed module: the repository root holds no importable duziv.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m pip install --quiet ".[test]"
"$PY" -m pytest -p no:cacheprovider -q tests "$@"
