#!/usr/bin/env bash
# Builds and installs the package with its test extras into the current Python
# (PYTHON, default python3), then runs every test from the repository root.
# There the tests import the installed duziv (the root holds only its sources)
# and the root's own duziv_tools/, which `python -m` puts first on the path;
# scripts/test_matrix.sh tests installed wheels from outside the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
# DUZIV_INSTALL names a wheel built already to install instead of this tree;
# pip would keep an installed build of the same version, so it goes in anew.
if [ -n "${DUZIV_INSTALL:-}" ]; then
  "$PY" -m pip install --quiet --force-reinstall --no-deps "$DUZIV_INSTALL"
fi
"$PY" -m pip install --quiet "${DUZIV_INSTALL:-.}[test]"
"$PY" -m pytest -p no:cacheprovider -q tests "$@"
