#!/usr/bin/env bash
# Builds the source distribution (python -m build --sdist) into dist/, then
# does what a user without a fitting wheel does: in a fresh virtual
# environment that has nothing but pip, installs the sdist with its test
# extras (pip builds it with the system's C++ compiler, fetching the build
# tools), and runs the tests that the sdist itself carries, from its unpacked
# copy, against the installed module.
#
#   bash scripts/test_sdist.sh [TEST FILE ...] [-- extra pytest arguments]
#
# Test files are named as under tests/ (default: the whole suite). PYTHON picks
# the interpreter (default python3). `build` comes from PyPI into
# build/sdist-tools, apart from the wheels' tools, so that this script can run
# beside scripts/build_wheels.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
PY="${PYTHON:-python3}"
WORK="$ROOT/build/sdist-test"
TOOLS="$ROOT/build/sdist-tools"

files=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
[ "${1:-}" != -- ] || shift

# Run from elsewhere: here, `import build` would find the build folder.
outside="$(mktemp -d)"
trap 'rm -rf "$outside"' EXIT
cd "$outside"
if ! "$TOOLS/bin/python" -c 'import build.__main__' 2>/dev/null; then
  [ -x "$TOOLS/bin/python" ] || "$PY" -m venv "$TOOLS"
  "$TOOLS/bin/python" -m pip install --quiet build 2>&1 | grep -v '^WARNING: Location' >&2 || true
fi
mkdir -p "$ROOT/dist"
version="$(sed -n 's/^version = "\(.*\)"/\1/p' "$ROOT/pyproject.toml")"
sdist="$ROOT/dist/duziv-$version.tar.gz"
rm -f "$sdist"
"$TOOLS/bin/python" -m build --sdist --outdir "$ROOT/dist" "$ROOT" >"$ROOT/build/sdist.log" 2>&1 ||
  { cat "$ROOT/build/sdist.log" >&2; exit 1; }
echo "== built ${sdist#"$ROOT"/}"

rm -rf "$WORK"
mkdir -p "$WORK/src"
tar -xzf "$sdist" -C "$WORK/src"
tree="$WORK/src/duziv-$version"
"$PY" -m venv "$WORK/venv"
echo "== pip install $(basename "$sdist")[test] into a fresh virtual environment"
"$WORK/venv/bin/python" -m pip install --quiet "$sdist[test]" 2>&1 | grep -v '^WARNING: Location' >&2 || true

paths=()
for f in "${files[@]}"; do paths+=("$tree/tests/$f"); done
[ ${#paths[@]} -gt 0 ] || paths=("$tree/tests")
# The module and the tools must be the installed ones, not a source folder.
"$WORK/venv/bin/python" -c 'import duziv, duziv_tools, sys
for m in (duziv, duziv_tools):
    assert m.__file__.startswith(sys.prefix + "/"), m.__file__'
"$WORK/venv/bin/python" -m pytest -p no:cacheprovider -q "${paths[@]}" "$@"
