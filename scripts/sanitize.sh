#!/usr/bin/env bash
# Builds the extension modules (duziv and the door, _duziv_tools) and the fuzz replay drivers with AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the fuzz crashers and seeds, lets the
# collector run inside the module's walks of the model (tests/collect_in_walks.py)
# and runs the whole test suite against that build. Any sanitizer report fails
# the job, including one from a subprocess that a test started.
#
#   bash scripts/sanitize.sh [extra pytest arguments]
#
# DUZIV_SANITIZE_BUILD overrides the build folder (default build/sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
# The interpreter itself, not a launcher script: a shell wrapper would run
# under the preloaded ASan runtime too and report its own leaks.
PY="$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')"
BUILD="${DUZIV_SANITIZE_BUILD:-build/sanitize}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

# Build tools. pytest and the test extras are already there after scripts/test.sh;
# installing them again is a no-op then and makes the script run on its own.
need=()
"$PY" -c "import pybind11" 2>/dev/null || need+=("pybind11>=3.1,<3.2")
command -v cmake >/dev/null || need+=("cmake>=3.15")
command -v ninja >/dev/null || need+=("ninja")
"$PY" -c "import pytest, numpy, PIL" 2>/dev/null || need+=("pytest>=7" "Pillow" "numpy")
if [ ${#need[@]} -gt 0 ]; then
  "$PY" -m pip install --quiet "${need[@]}"
fi
CXX_BIN="${CXX:-g++}"

echo "== sanitizer build in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DDUZIV_SANITIZE=address,undefined \
  -DDUZIV_BUILD_REPLAY=ON \
  -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$BUILD"

REPORTS="$BUILD/reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
LIBASAN="$("$CXX_BIN" -print-file-name=libasan.so)"
[ -f "$LIBASAN" ] || { echo "no ASan runtime at $LIBASAN" >&2; exit 1; }
# The interpreter is a C program: without libstdc++ loaded at start-up, ASan
# cannot find the real __cxa_throw and dies on the module's first exception.
LIBSTDCXX="$("$CXX_BIN" -print-file-name=libstdc++.so.6)"
PRELOAD="$LIBASAN $LIBSTDCXX"

# Every report goes to a file named after its program and process as well as
# failing that process, so a report inside a subprocess whose exit status a
# test reads cannot pass unnoticed.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_exe_name=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$REPORTS/ubsan"
# Leaks of the interpreter's own start-up and shutdown only; see the file.
# Thread-local storage is not scanned as a root: this toolchain's leak checker
# crashes reading the thread-local blocks of processes that load many shared
# libraries ("Tracer caught signal 11", seen in command-line children that
# import numpy and Pillow). Not scanning it can only add reports, never hide
# one; the loader's own names, held there, are suppressed in the file.
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0:use_tls=0"
# Python objects come from malloc too, so ASan checks them and LSan sees every
# pointer to a native allocation that a Python object holds.
export PYTHONMALLOC=malloc

failed=0
echo "== replaying fuzz crashers and seeds"
SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
"$PY" fuzz/make_seeds.py "$SEEDS"
for t in oxa pal; do
  inputs=("$SEEDS/$t")
  [ -d "fuzz/crashers/$t" ] && inputs+=("fuzz/crashers/$t")  # git keeps no empty folder
  if ! TMPDIR="$BUILD" "$BUILD/fuzz/replay_$t" "${inputs[@]}" 2>"$BUILD/replay_$t.stderr"; then
    tail -n 40 "$BUILD/replay_$t.stderr" >&2
    failed=1
  fi
done

echo "== the same inputs through the module, leaks checked without suppressions"
# Only duziv and the interpreter's core run here, and neither leaves anything
# behind, so this run needs no suppression file at all.
PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$PRELOAD" LSAN_OPTIONS="" \
  "$PY" fuzz/replay.py fuzz/crashers "$SEEDS" > "$BUILD/replay_py.stdout" 2>/dev/null || failed=1
tail -n 1 "$BUILD/replay_py.stdout"

echo "== collections inside the module's walks of frames, rows, runs and indices"
# They run here whatever pytest arguments were given, so the suite below skips them.
WALKS="$BUILD/walks"
rm -rf "$WALKS"
for walk in frames pixel_sets blocks colors; do
  for threshold in "" 1; do
    mkdir -p "$WALKS/$walk$threshold"
    if ! (cd "$WALKS/$walk$threshold" && PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$PRELOAD" \
          "$PY" "$ROOT/tests/collect_in_walks.py" "$walk" 20000 $threshold >counts 2>stderr); then
      echo "collect_in_walks.py $walk 20000 $threshold failed:" >&2
      tail -n 20 "$WALKS/$walk$threshold/stderr" >&2
      failed=1
    fi
  done
done

echo "== test suite under ASan and UBSan"
# The suite builds its native checks program itself; with these flags too.
export DUZIV_NATIVE_CXXFLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# Both extension modules, the module and the door, come from this build.
PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$PRELOAD" \
  "$PY" -c "import duziv, _duziv_tools, sys; assert all(m.__file__.startswith(sys.argv[1]) for m in (duziv, _duziv_tools)), (duziv.__file__, _duziv_tools.__file__)" "$BUILD"
PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$PRELOAD" \
  "$PY" -m pytest -p no:cacheprovider -q tests \
  --deselect tests/test_hostile.py::test_collections_inside_walks "$@" || failed=1

# The runtime is preloaded into every program the tests start, tools such as
# git that a pytest plugin runs included. Their leaks are not this project's:
# a leak-only report counts only when it comes from the interpreter. Any other
# report, from any program, fails the job.
for f in "$REPORTS"/*; do
  [ -e "$f" ] || continue
  exe="$(basename "$f")"; exe="${exe#*.}"; exe="${exe%.*}"
  if [[ "$exe" != python* ]] && ! grep -q "ERROR: AddressSanitizer\|runtime error\|CHECK failed\|SUMMARY: UndefinedBehaviorSanitizer" "$f" \
     && grep -q "ERROR: LeakSanitizer" "$f"; then
    echo "(leaks of $exe, not the interpreter, ignored: $f)"
    continue
  fi
  echo "--- $f" >&2
  cat "$f" >&2
  failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "sanitizer job FAILED" >&2
  exit 1
fi
echo "sanitizer job passed: no ASan, LSan or UBSan report"
