#!/usr/bin/env bash
# Builds the documentation site into build/site with warnings as errors, in a
# virtual environment of its own (build/docs-venv) holding the package with its
# docs extra: the reference pages are read from the installed command line and
# the module's stub when the site is built.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=build/docs-venv
if [ ! -x "$VENV/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$VENV"
fi
# DUZIV_INSTALL names a wheel already built (CI builds one for every job that
# needs the module); without it the checkout is built.
"$VENV/bin/python" -m pip uninstall --quiet --yes duziv >/dev/null 2>&1 || true
"$VENV/bin/python" -m pip install --quiet "${DUZIV_INSTALL:-.}[docs]" 2>&1 | grep -v "^WARNING: Location" >&2 || true
"$VENV/bin/python" -c "import duziv, _duziv_tools"
# The theme prints a notice about its future on every build; the site needs none of it.
NO_MKDOCS_2_WARNING=1 "$VENV/bin/python" -m mkdocs build --strict
echo "== site built in build/site"
