#!/usr/bin/env bash
# Loads the same inputs with two versions of the library, natively, and fails
# when anything a load shows differs: its outcome or refusal, the records, the
# rendered bytes or the error lines (bench/native_load.cpp, `describe`).
#
#   bash bench/native_differential.sh REV [INPUT...]
#
# REV is the git revision to compare the worktree against (e.g. main). Inputs
# are files or folders; the fuzz seeds (fuzz/make_seeds.py), the crashers and
# the benchmark's small corpus are always among them, and every input is also
# mutated DUZIV_MUTANTS times in all (default 4000; seeded by DUZIV_SEED).
# Each input is loaded with a palette of 200 colours and one of 5, and
# rendered again with the palette cut short (error lines of runs cut). Renders
# are capped at 4 million pixels (DUZIV_MAX_PIXELS) so that mutated sizes stay
# quick; both sides run under the same cap. Work goes to build/differential.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
REV="${1:?usage: native_differential.sh REV [INPUT...]}"
shift
WORK="$ROOT/build/differential"
CXX_BIN="${CXX:-g++}"
FLAGS=(-O3 -DNDEBUG -std=c++17)
rm -rf "$WORK"
mkdir -p "$WORK/rev" "$WORK/inputs"

sources() {  # the library's sources, from CMakeLists.txt's one list
  sed -n '/^set(DUZIV_NATIVE_SOURCES/,/)/p' "$1/CMakeLists.txt" | grep -o 'src/[^ )]*\.cpp'
}

build() {  # build TREE OUT
  local tree="$1" out="$2"
  mkdir -p "$out.obj"
  sources "$tree" | xargs -P "${JOBS:-2}" -I{} sh -c \
    '"$0" -O3 -DNDEBUG -std=c++17 -I"$1/src" -c "$1/{}" -o "$2/$(echo {} | tr / _).o"' "$CXX_BIN" "$tree" "$out.obj"
  "$CXX_BIN" "${FLAGS[@]}" -I"$tree/src" "$ROOT/bench/native_load.cpp" "$out.obj"/*.o -o "$out"
}

git archive "$REV" | tar -x -C "$WORK/rev"
echo "== building $REV and the worktree"
build "$WORK/rev" "$WORK/load_rev"
build "$ROOT" "$WORK/load_here"

PY="${PYTHON:-python3}"
"$PY" fuzz/make_seeds.py "$WORK/seeds" >/dev/null
"$PY" - "$WORK" "${DUZIV_MUTANTS:-4000}" "${DUZIV_SEED:-33}" fuzz/crashers "$@" <<'PYEOF'
import os, random, struct, sys
from pathlib import Path

work, mutants, seed = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, "bench")
import generate as gen

small = gen.ensure_corpus(Path("bench/.cache"), gen.PROFILES["small"], 1) / "anim.oxa"
given = [work / "seeds" / "oxa", small] + [Path(a) for a in sys.argv[4:]]
files = []
for g in given:
    files += sorted(p for p in g.rglob("*") if p.is_file()) if g.is_dir() else [g]
rng = random.Random(seed)
out = work / "inputs"
bases = [f.read_bytes() for f in files]
for i, b in enumerate(bases):
    (out / f"given{i:04}").write_bytes(b)
for k in range(mutants):
    b = bytearray(rng.choice(bases)) or bytearray(rng.randbytes(rng.randint(1, 200)))
    op = rng.random()
    if op < 0.4:  # a few bytes changed
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
    elif op < 0.6:  # cut short
        b = b[: rng.randrange(len(b) + 1)]
    elif op < 0.8:  # bytes put in
        j = rng.randrange(len(b) + 1)
        b[j:j] = rng.randbytes(rng.randint(1, 16))
    else:  # bytes taken out, and a few edge values
        j = rng.randrange(len(b))
        del b[j : j + rng.randint(1, 16)]
        for _ in range(rng.randint(0, 3)):
            if b:
                b[rng.randrange(len(b))] = rng.choice([0, 1, 0x7F, 0x80, 0xFF])
    (out / f"mutant{k:05}").write_bytes(bytes(b))


def palette(n):
    return struct.pack("<HH", n, 0) + b"".join(bytes((i, (i * 7) & 0xFF, 255 - i, 0x80 | i)) for i in range(n))


(work / "p200.pal").write_bytes(palette(200))
(work / "p5.pal").write_bytes(palette(5))
print(f"{len(bases)} inputs and {mutants} mutants")
PYEOF

export DUZIV_MAX_PIXELS="${DUZIV_MAX_PIXELS:-4000000}"
status=0
for pal in p200 p5; do
  for side in rev here; do
    # The fresh loads are rendered again with the palette cut to 5 or 100
    # entries, so that runs meet indices without one.
    cut=$([ "$pal" = p5 ] && echo 5 || echo 100)
    (cd "$WORK" && DUZIV_SHORT_PALETTE=$cut ./"load_$side" describe "$WORK/$pal.pal" inputs/* \
      >"$WORK/$side.$pal.txt" 2>&1)
  done
  if cmp -s "$WORK/rev.$pal.txt" "$WORK/here.$pal.txt"; then
    echo "$pal: the same on $(grep -c '^==' "$WORK/here.$pal.txt") inputs," \
      "$(grep -c '^refused' "$WORK/here.$pal.txt") loads refused, $(grep -c '^  ERROR' "$WORK/here.$pal.txt") error lines"
  else
    echo "$pal: DIFFERENT (diff $WORK/rev.$pal.txt $WORK/here.$pal.txt)"
    status=1
  fi
done
exit $status
