"""Hostile input: files and paths that a careless or malicious source could
hand to the module. Every case must end in a result or an exception that the
module documents (None, an OxaData, MemoryError, RuntimeError for path
errors, a palette status), never in a crash.

Each batch of cases runs in a child interpreter, so a crash fails the test
with its signal and the case it was on instead of ending the whole run. The
child also walks every view of what it loaded, renders, saves and loads
again, so a broken structure fails the case too.
"""
from __future__ import annotations

import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import collect_in_walks
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette, small_valid_files

ROOT = Path(__file__).resolve().parent.parent

# The largest frame any case here may render; bigger ones are parsed only.
PIXEL_BUDGET = 16 << 20


# -- the child side ----------------------------------------------------------


def _walk(data) -> None:
    """Reads every view the data offers, as a caller exploring it would."""
    assert data.info.frame_count == len(data.frames)
    for fr in data.frames:
        assert len(fr.pixel_sets) == fr.height
        for row in fr.pixel_sets:
            assert len(row.blocks) == row.block_count
            for b in row.blocks:
                assert len(b.colors) == (0 if fr.is_shadow else b.color_count)


def _pixel_bytes(data) -> int:
    return sum(f.width * f.height * 4 for f in data.frames)


def _load(case: dict, scratch: Path) -> dict:
    import duziv

    if case.get("probe"):
        # Parse without a palette (nothing renders), then render only what fits.
        bare = duziv.OxaF()
        try:
            bare.load(case["path"], 0, str(scratch / "no-such.pal"))
        except MemoryError:
            return {"outcome": "MemoryError"}
        if _pixel_bytes(bare.data()) > PIXEL_BUDGET:
            return {"outcome": "over budget"}
    f = duziv.OxaF()
    try:
        result = f.load(case["path"], 0, case.get("io_pal", ""))
    except MemoryError:
        return {"outcome": "MemoryError"}
    except RuntimeError as e:
        return {"outcome": "RuntimeError", "message": str(e)}
    data = f.data()
    _walk(data)
    rendered = f.get_frame_buffer()
    if result is None:
        assert rendered == []
        return {"outcome": "None", "frames": len(data.frames)}
    assert result is data
    assert [(b.width, b.height, len(b.pixels)) for b in rendered] == [
        (fr.width, fr.height, fr.width * fr.height * 4) for fr in data.frames
    ]
    # Whatever loaded also saves and loads back with as many frames.
    (scratch / "pal").mkdir(exist_ok=True)
    out = scratch / "again.oxa"
    f.save(str(out), str(scratch), str(scratch / "pal" / "again.pal"))
    again = duziv.OxaF()
    again.load(str(out))
    _walk(again.data())
    if not out.read_bytes().startswith(b"FAXO") or data.has_background:
        assert len(again.data().frames) == len(data.frames)
    return {"outcome": "OxaData", "frames": len(data.frames)}


def _palette(case: dict, scratch: Path) -> dict:
    import duziv

    p = duziv.PalF()
    status = p.load(case["path"])
    colors = p.colors()
    assert len(colors) == (256 if status == 1 else 0)
    return {"outcome": f"status {status}"}


def _save(case: dict, scratch: Path) -> dict:
    import duziv

    f = duziv.OxaF()
    assert f.load(case["source"]) is not None
    try:
        f.save(case["file_name"], case["project_root"], case["palette_path"])
    except RuntimeError as e:
        return {"outcome": "RuntimeError", "message": str(e)}
    return {"outcome": "None"}


def child_main() -> None:
    """Runs the cases given as JSON on stdin, one result line each on stdout;
    'start' lines say which case a crash interrupted."""
    cases = json.load(sys.stdin)
    ops = {"load": _load, "palette": _palette, "save": _save}
    for i, case in enumerate(cases):
        print(f"start {case['id']}", flush=True)
        scratch = Path(case["scratch"]) / str(i)
        scratch.mkdir(parents=True)
        try:
            res = ops[case["op"]](case, scratch)
        except AssertionError as e:
            res = {"outcome": f"check failed: {e!r}"}
        print("result " + json.dumps({"id": case["id"], **res}), flush=True)


# -- the parent side ---------------------------------------------------------


def run_batch(cases: list[dict], tmp_path: Path) -> dict[str, dict]:
    scratch = tmp_path / "scratch"
    for c in cases:
        c["scratch"] = str(scratch)
    proc = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path[:0] = {[str(ROOT / 'tests')]!r}; "
         "import test_hostile; test_hostile.child_main()"],
        input=json.dumps(cases),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=child_env(),
        timeout=600,
    )
    lines = proc.stdout.splitlines()
    if proc.returncode != 0:
        started = [ln[6:] for ln in lines if ln.startswith("start ")]
        how = (
            f"signal {signal.Signals(-proc.returncode).name}" if proc.returncode < 0 else f"status {proc.returncode}"
        )
        pytest.fail(f"batch died with {how} on case {started[-1] if started else '?'}:\n{proc.stderr[-3000:]}")
    results = {}
    for ln in lines:
        if ln.startswith("result "):
            r = json.loads(ln[7:])
            results[r.pop("id")] = r
    assert len(results) == len(cases)
    return results


def check(results: dict[str, dict], expected: dict[str, set[str] | str]) -> None:
    """Every case's outcome is one of those allowed for it; lists all that are not."""
    wrong = {}
    for case_id, allowed in expected.items():
        allowed = {allowed} if isinstance(allowed, str) else allowed
        if results[case_id]["outcome"] not in allowed:
            wrong[case_id] = (results[case_id], sorted(allowed))
    assert not wrong, json.dumps(wrong, indent=1, default=str)


@pytest.fixture
def lay(tmp_path: Path):
    """A project folder with pal/p.pal; lay(name, bytes) writes a file in it."""
    (tmp_path / "proj" / "pal").mkdir(parents=True)
    (tmp_path / "proj" / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))

    def write(name: str, data: bytes) -> str:
        p = tmp_path / "proj" / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        return str(p)

    return write


ANY_LOAD = {"None", "OxaData", "MemoryError"}


# -- truncations and random bytes ---------------------------------------------


def test_every_truncation_of_every_feature(lay, tmp_path):
    for location in ("a/b.pal", "p.pal"):  # the seeds' other stored locations
        lay(location, pal_bytes(ramp_palette()))
    cases, expected = [], {}
    for name, data in small_valid_files().items():
        for cut in range(len(data) + 1):
            cid = f"{name}@{cut}"
            cases.append({"id": cid, "op": "load", "path": lay(f"{name}-{cut}.oxa", data[:cut])})
            # A cut never makes a file need more memory than the whole one.
            expected[cid] = ANY_LOAD
    results = run_batch(cases, tmp_path)
    check(results, expected)
    # The whole files load and render, but for those without frames or whose
    # empty location names the animation's own folder.
    without = ("no-frames", "empty-file", "empty-location", "location-all-zero")
    check(results, {f"{n}@{len(d)}": "None" if n in without else "OxaData" for n, d in small_valid_files().items()})


def test_random_and_mutated_bytes(lay, tmp_path):
    rng = random.Random(20240611)
    seeds = list(small_valid_files().values())
    inputs = {}
    for i in range(250):
        inputs[f"random{i}"] = rng.randbytes(rng.randrange(0, 300))
    for i in range(250):
        head = b"FAXO" + rng.randbytes(4) + bytes([rng.choice([0, 1, 2, 255])])
        inputs[f"header{i}"] = head + rng.randbytes(rng.randrange(0, 300))
    for i in range(500):
        data = bytearray(rng.choice([s for s in seeds if s]))
        for _ in range(rng.randrange(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        inputs[f"mutant{i}"] = bytes(data)
    pal = lay("pal/p.pal", pal_bytes(ramp_palette()))
    cases = [
        {"id": k, "op": "load", "path": lay(f"r/{k}.oxa", v), "io_pal": pal, "probe": True} for k, v in inputs.items()
    ]
    results = run_batch(cases, tmp_path)
    check(results, {k: ANY_LOAD | {"over budget"} for k in inputs})
    # The mix is not all refusals: most mutants still load.
    assert sum(r["outcome"] == "OxaData" for r in results.values()) > 200


# -- sizes, counts, flags and shadow mode --------------------------------------


def huge_frames_file() -> bytes:
    """Frames of 65535 x 32767 pixels, each row present but empty, enough of
    them to need more pixel memory than the machine has."""
    frame_bytes = 65535 * 32767 * 4
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // frame_bytes + 1
    frame = Frame(width=65535, rows=[[] for _ in range(0x7FFF)])
    return oxa_bytes([frame] * n)


def count_file(count: int, background: int | None, trailing: bytes = b"") -> bytes:
    return oxa_bytes([], background=background, stored_count=count) + trailing


SIZE_CASES = {
    # name: (bytes, outcome, frames)
    "row-65535-wide": (
        oxa_bytes([Frame(width=65535, rows=[[Run(255, [7] * 255) for _ in range(255)]])]),
        "OxaData",
        1,
    ),
    "32767-rows-missing": (oxa_bytes([Frame(width=1, height_word=0x7FFF)]), "OxaData", 1),
    "shadow-65535x255": (
        oxa_bytes([Frame(width=65535, shadow=True, height_word=0xFFFF, rows=[[Run(0, count=255)]] * 255)]),
        "OxaData",
        1,
    ),
    "pixels-beyond-memory": (huge_frames_file(), "MemoryError", None),
    "count-ffffffff": (count_file(0xFFFFFFFF, None, b"\0" * 64), "MemoryError", None),
    "count-ffffffff-plus-background-wraps-to-0": (count_file(0xFFFFFFFF, 1, b"\0" * 64), "None", 0),
    "count-ffffffff-flag-2": (count_file(0xFFFFFFFF, 2, b"\0" * 64), "MemoryError", None),
    # A count the file cuts short is trusted as far as two arrived bytes can
    # say; three arrived bytes could ask for 16 million empty frames.
    "count-cut-to-2-bytes": (count_file(0xFFFF, None)[:-2], "OxaData", 0xFFFF),
    "count-cut-to-3-bytes": (count_file(0xFFFFFF, None)[:-1], "MemoryError", None),
    "count-cut-to-3-zero-bytes": (count_file(0, None)[:-1], "None", 0),
    "location-length-ffffffff": (struct.pack("<II", 0, 0xFFFFFFFF) + b"pal/p.pal\0" + b"\1" * 40, "None", 0),
    "frame-size-ffffffff": (oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]], frame_size=0xFFFFFFFF)]), "OxaData", 1),
    "offsets-extreme": (
        oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]], x_offset=-32768, y_offset=32767)]),
        "OxaData",
        1,
    ),
}


def test_huge_sizes_and_counts(lay, tmp_path):
    cases = [{"id": k, "op": "load", "path": lay(f"{k}.oxa", v[0])} for k, v in SIZE_CASES.items()]
    results = run_batch(cases, tmp_path)
    check(results, {k: v[1] for k, v in SIZE_CASES.items()})
    assert {k: results[k].get("frames") for k in SIZE_CASES} == {k: v[2] for k, v in SIZE_CASES.items()}


def test_flag_and_shadow_mode_combinations(lay, tmp_path):
    heights = {
        "plain": (0x0003, 3),
        "plain-0x0120": (0x0120, 0x20),
        "plain-7fff": (0x7FFF, 0x7FFF),
        "shadow": (0x8003, 3),
        "shadow-ffff": (0xFFFF, 0xFF),
        "shadow-8000": (0x8000, 0),
    }
    cases, expected = [], {}
    for flag in (None, 0, 1, 2, 255):
        for first in heights:
            for second in heights:
                frames = []
                for kind in (first, second):
                    word, rows = heights[kind]
                    shadow = bool(word & 0x8000)
                    run = Run(1, count=2) if shadow else Run(1, [3, 4])
                    # Rows beyond 255 are empty: only their count matters here.
                    frames.append(Frame(width=4, height_word=word, shadow=shadow, rows=[[run]] * min(rows, 255) + [[]] * (rows - 255)))
                if flag == 1:
                    frames.insert(0, Frame(width=2, rows=[[Run(0, [1, 2])]]))
                cid = f"flag{flag}-{first}-then-{second}"
                cases.append({"id": cid, "op": "load", "path": lay(f"{cid}.oxa", oxa_bytes(frames, background=flag))})
                expected[cid] = "OxaData"
    results = run_batch(cases, tmp_path)
    check(results, expected)
    assert all(results[c["id"]]["frames"] == (3 if "flag1" in c["id"] else 2) for c in cases)


# -- palette files of odd sizes ------------------------------------------------


@pytest.mark.parametrize("count", [0, 1, 2, 255, 256, 257, 0xFFFF], ids=lambda c: f"count{c}")
def test_palette_files_of_odd_sizes(lay, tmp_path, count):
    body = pal_bytes(ramp_palette(), count=count) + bytes(range(256)) * 20
    anim = oxa_bytes([Frame(width=2, rows=[[Run(0, [0, 255])]])])
    cases, expected = [], {}
    for size in (0, 1, 2, 3, 4, 5, 7, 8, 9, 1023, 1027, 1028, 1029, 1031, 5000):
        data = body[:size]
        declared = int.from_bytes(data[:2], "little")
        ok = 1 <= declared <= 256
        pal = lay(f"p{count}-{size}.pal", data)
        cases.append({"id": f"{size}-palette", "op": "palette", "path": pal})
        cases.append({"id": f"{size}-as-io_pal", "op": "load", "path": lay(f"a{count}-{size}.oxa", anim), "io_pal": pal})
        expected[f"{size}-palette"] = "status 1" if ok else "status -2"
        expected[f"{size}-as-io_pal"] = "OxaData" if ok else "None"
    check(run_batch(cases, tmp_path), expected)


# -- location texts ------------------------------------------------------------


def one_frame(location: bytes | str, length: int | None = None) -> bytes:
    return oxa_bytes([Frame(width=1, rows=[[Run(0, [5])]])], location=location, location_length=length)


def raw_location(field: bytes) -> bytes:
    """A file whose location field is exactly these bytes."""
    return struct.pack("<II", 0, len(field)) + field + one_frame("")[8 + 1:]


LOCATION_CASES = {
    "no-zero-byte": (raw_location(b"pal/p.pal"), "OxaData"),
    "all-zero-bytes": (raw_location(b"\0" * 64), "None"),
    "empty-field": (raw_location(b""), "None"),
    "zero-then-text": (raw_location(b"\0pal/p.pal"), "None"),
    "text-zero-garbage": (raw_location(b"pal/p.pal\0\xff\xfe junk"), "OxaData"),
    "not-utf8": (raw_location(b"\xff\xfe.pal\0"), "None"),
    "absolute-dev-null": (raw_location(b"/dev/null\0"), "None"),
    "name-too-long": (raw_location(b"a" * 300 + b".pal\0"), "RuntimeError"),
    "path-too-long": (raw_location(b"a/" * 3000 + b"p.pal\0"), "RuntimeError"),
    "through-a-file": (raw_location(b"pal/p.pal/x.pal\0"), "None"),
    "dot-dot-to-root": (raw_location(b"../" * 64 + b"\0"), "None"),
}


def test_location_texts(lay, tmp_path):
    cases = [{"id": k, "op": "load", "path": lay(f"{k}.oxa", v[0])} for k, v in LOCATION_CASES.items()]
    check(run_batch(cases, tmp_path), {k: v[1] for k, v in LOCATION_CASES.items()})


# -- paths: directories, symlink loops, unopenable entries ----------------------


def test_paths_that_are_directories_loops_and_unopenable_entries(lay, tmp_path):
    proj = tmp_path / "proj"
    good = lay("good.oxa", one_frame("pal/p.pal"))
    (proj / "dir.oxa").mkdir()
    (proj / "loop").symlink_to("loop")
    (proj / "dangling").symlink_to("nowhere")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(proj / "sock"))
    locked = lay("locked.oxa", one_frame("pal/p.pal"))
    os.chmod(locked, 0)
    try:
        cases = {
            # The animation path itself.
            "load-directory": {"path": str(proj / "dir.oxa")},
            "load-symlink-loop": {"path": str(proj / "loop")},
            "load-dangling-symlink": {"path": str(proj / "dangling")},
            "load-socket": {"path": str(proj / "sock")},
            "load-through-a-file": {"path": good + "/x.oxa"},
            # An explicit palette path.
            "io_pal-directory": {"path": good, "io_pal": str(proj / "pal")},
            "io_pal-symlink-loop": {"path": good, "io_pal": str(proj / "loop")},
            "io_pal-socket": {"path": good, "io_pal": str(proj / "sock")},
            # The stored location, searched for from the animation's folder.
            "location-directory": {"path": lay("l1.oxa", one_frame("pal"))},
            "location-symlink-loop": {"path": lay("l2.oxa", one_frame("loop/p.pal"))},
            "location-socket": {"path": lay("l3.oxa", one_frame("sock"))},
            "location-dangling-symlink": {"path": lay("l4.oxa", one_frame("dangling"))},
            # Mode 000 stops every user but root, which these tests run as in CI.
            "load-mode-000": {"path": locked},
        }
        expected = {
            "load-directory": "None",
            "load-symlink-loop": "None",
            "load-dangling-symlink": "None",
            "load-socket": "None",
            "load-through-a-file": "None",
            "io_pal-directory": "None",
            "io_pal-symlink-loop": "None",
            "io_pal-socket": "None",
            "location-directory": "None",
            "location-symlink-loop": "RuntimeError",
            "location-socket": "None",
            "location-dangling-symlink": "None",
            "load-mode-000": "OxaData" if os.geteuid() == 0 else "None",
        }
        batch = [{"id": k, "op": "load", **v} for k, v in cases.items()]
        out = str(proj / "out")
        saves = {
            "save-into-directory": ({"file_name": str(proj / "dir.oxa")}, "None"),
            "save-onto-symlink-loop": ({"file_name": str(proj / "loop")}, "None"),
            "save-palette-into-directory": ({"palette_path": str(proj / "pal")}, "None"),
            "save-palette-through-loop": ({"palette_path": str(proj / "loop" / "p.pal")}, "RuntimeError"),
            "save-root-through-loop": ({"project_root": str(proj / "loop" / "x")}, "RuntimeError"),
            "save-palette-onto-socket": ({"palette_path": str(proj / "sock")}, "None"),
        }
        for k, (args, outcome) in saves.items():
            batch.append(
                {
                    "id": k,
                    "op": "save",
                    "source": good,
                    **{"file_name": out + ".oxa", "project_root": str(proj), "palette_path": out + ".pal", **args},
                }
            )
            expected[k] = outcome
        results = run_batch(batch, tmp_path)
    finally:
        sock.close()
    check(results, expected)
    assert (proj / "dir.oxa").is_dir() and (proj / "pal").is_dir()


# -- streams, sparse files and the memory a process can get ---------------------

# Runs in a child: loads argv[1] with io_pal argv[3], under an address-space
# limit of argv[2] bytes (set after the import) when that is not 0, and prints
# what came out as JSON.
LOAD_CHILD = """
import json, resource, sys, time, hashlib
import duziv
from conftest import frame_fields
path, limit, io_pal = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
f = duziv.OxaF()
start = time.monotonic()
try:
    d = f.load(path, 0, io_pal)
    out = {"result": None if d is None else "OxaData"}
except MemoryError as e:
    out = {"result": "MemoryError", "message": str(e)}
out["seconds"] = time.monotonic() - start
out["grew_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
data = f.data()
out["info"] = [data.info.speed, data.info.frame_count, data.palette.location()]
if out["result"] != "MemoryError":
    out["frames"] = [frame_fields(fr) for fr in data.frames]
    out["pixels"] = [hashlib.sha256(b.pixels).hexdigest() for b in f.get_frame_buffer()]
extra = sys.argv[4:]
if extra:  # a second, small file: the OxaF still works after a refusal
    out["then"] = f.load(extra[0]) is not None
print(json.dumps(out))
"""

# Opens the FIFO argv[1] for writing, writes the file argv[2] one byte a write
# (argv[3] == "bytewise") or all at once, says so on stdout, then holds the
# FIFO open until killed.
FIFO_WRITER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
data = open(sys.argv[2], "rb").read()
if sys.argv[3] == "bytewise":
    for i in range(len(data)):
        os.write(fd, data[i:i + 1])
else:
    os.write(fd, data)
print("written", flush=True)
time.sleep(600)
"""


# The sanitizer job preloads AddressSanitizer into every process, and its
# terabytes of shadow mappings leave no address-space limit any room.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _address_space_limit_holds() -> bool:
    """Whether a lowered RLIMIT_AS reads back lowered. User-mode emulation
    (qemu-user) accepts setrlimit for the address space and applies nothing,
    since the limit would bind the emulator's own memory: the module then
    sees no limit at all. Only the soft limit is lowered, and put back."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    lowered = (1 << 40) if soft == resource.RLIM_INFINITY else soft - 4096
    resource.setrlimit(resource.RLIMIT_AS, (lowered, hard))
    try:
        return resource.getrlimit(resource.RLIMIT_AS)[0] == lowered
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


NO_ADDRESS_SPACE_LIMIT = not UNDER_ASAN and not _address_space_limit_holds()
NO_LIMIT_REASON = "setrlimit(RLIMIT_AS) is accepted but not applied here (user-mode emulation), so no limit binds"


def load_in_child(tmp_path: Path, path: str | Path, limit: int = 0, io_pal: str = "", *then: str | Path) -> dict:
    proc = subprocess.run(
        [sys.executable, "-c", LOAD_CHILD, str(path), str(limit), io_pal, *map(str, then)],
        capture_output=True, text=True, cwd=tmp_path, env=child_env(ROOT / "tests"), timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture
def sample(tmp_path: Path) -> Path:
    """The example sample animation, with its palette beside it."""
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample.py"), "--out", str(tmp_path / "sample")],
                   check=True, capture_output=True, timeout=120, env=child_env(ROOT))
    return tmp_path / "sample" / "sample.oxa"


def test_endless_device_loads_as_an_empty_animation(tmp_path):
    """/dev/zero never ends; its fields read as zero, so it is an animation
    without frames, read in a few bytes. Under an address-space limit a read
    of the whole stream would fail fast instead of filling the machine."""
    out = load_in_child(tmp_path, "/dev/zero", 0 if UNDER_ASAN else 1 << 30)
    assert (out["result"], out["info"], out["frames"]) == (None, [0, 0, ""], [])
    assert out["seconds"] < 1 and out["grew_kb"] < 20 * 1024, out


def test_animation_followed_by_a_huge_hole(sample, tmp_path):
    """Nothing after the last frame record is read: 7 GiB of hole behind the
    file cost nothing, even under a 200 MB address-space limit."""
    data = sample.read_bytes()
    holed = sample.parent / "holed.oxa"
    with open(holed, "wb") as fh:
        fh.write(data)
        fh.truncate(len(data) + (7 << 30))
    if os.stat(holed).st_blocks * 512 > 64 << 20:
        pytest.skip("this file system stores holes as data")
    plain = load_in_child(tmp_path, sample)
    out = load_in_child(tmp_path, holed, 0 if UNDER_ASAN else 200 << 20)
    assert out["result"] == "OxaData" and out["seconds"] < 1, out
    assert (out["info"], out["frames"], out["pixels"]) == (plain["info"], plain["frames"], plain["pixels"])


@pytest.mark.parametrize("how", ["whole", "bytewise"])
def test_fifo_whose_writer_stays_open(sample, tmp_path, how):
    """Load returns once the last frame is read, without waiting for the writer
    to close, gives what the file gives however the bytes arrive, and takes
    nothing past the last frame from the pipe."""
    trailer = b"bytes after the animation"
    fed = sample.parent / "fed.bin"
    fed.write_bytes(sample.read_bytes() + trailer)
    fifo = sample.parent / "anim.fifo"  # beside pal/, so its palette is found
    os.mkfifo(fifo)
    # A reader of our own from the start: the writer may still be writing the
    # bytes after the animation when load closes its end, and a pipe without
    # readers would stop it.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, str(fifo), str(fed), how], stdout=subprocess.PIPE)
    try:
        out = load_in_child(tmp_path, fifo)
        assert writer.poll() is None, "the writer closed: load did not show it returns while the pipe is open"
        assert writer.stdout.readline() == b"written\n"
        left = os.read(reader, 4096)
    finally:
        os.close(reader)
        writer.kill()
        writer.wait(timeout=60)
        writer.stdout.close()
    plain = load_in_child(tmp_path, sample)
    assert out["result"] == "OxaData"
    assert (out["info"], out["frames"], out["pixels"]) == (plain["info"], plain["frames"], plain["pixels"])
    assert left == trailer


def test_palette_from_a_fifo_whose_writer_stays_open(sample, tmp_path):
    """A palette is read as far as its colour count goes, not to the end."""
    fifo = tmp_path / "p.fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(
        [sys.executable, "-c", FIFO_WRITER, str(fifo), str(sample.parent / "pal" / "sample.pal"), "whole"],
        stdout=subprocess.DEVNULL,
    )
    try:
        code = f"import duziv; p = duziv.PalF(); print(p.load({str(fifo)!r}), len(p.colors()))"
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(),
                              timeout=120)
    finally:
        writer.kill()
        writer.wait(timeout=60)
    assert proc.stdout.split() == ["1", "256"], proc.stderr


# Opens the FIFO argv[1] for writing and sends an animation head that declares
# a location of 4 GiB, then non-zero bytes until the reader goes away.
ENDLESS_LOCATION_WRITER = """
import os, struct, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
try:
    os.write(fd, struct.pack("<II", 0, 0xFFFFFFFF))
    chunk = b"A" * 65536
    while True:
        os.write(fd, chunk)
except BrokenPipeError:
    pass
"""


@pytest.mark.skipif(NO_ADDRESS_SPACE_LIMIT, reason=NO_LIMIT_REASON)
@pytest.mark.skipif(UNDER_ASAN, reason="no address-space limit fits AddressSanitizer")
def test_endless_location_text_is_refused(lay, tmp_path):
    """A stream can back a location length of 4 GiB without a zero byte; the
    text is held to what the process can get, like every size a file sets."""
    fifo = tmp_path / "loc.fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", ENDLESS_LOCATION_WRITER, str(fifo)], stderr=subprocess.DEVNULL)
    small = lay("small.oxa", one_frame("pal/p.pal"))
    try:
        out = load_in_child(tmp_path, fifo, 200 << 20, "", small)
    finally:
        writer.kill()
        writer.wait(timeout=60)
    assert out["result"] == "MemoryError", out
    assert out["message"].startswith("loading needs") and "palette location text" in out["message"], out
    assert out["then"] is True, out


def twenty_byte_huge_frame() -> bytes:
    """No header block, no location, one frame cut after its width: 65535 x
    32767 pixels, 8.6 GB of them, from 20 bytes."""
    return struct.pack("<III", 0, 0, 1) + struct.pack("<IHH", 0, 0x7FFF, 0xFFFF)


@pytest.mark.parametrize(
    "name, make, message",
    [
        ("pixels", twenty_byte_huge_frame, "rendering needs 8589541380 bytes of pixels"),
        # 10 million frame records of 40-odd bytes each, behind a hole.
        ("frame-table", lambda: oxa_bytes([], location="pal/p.pal", stored_count=10_000_000), "loading needs"),
        # As many bytes behind the count as frames: backed, but far beyond memory.
        ("long-frame-table", lambda: oxa_bytes([], location="pal/p.pal", stored_count=150_000_000), "loading needs"),
        # 32767 rows of 255 empty runs: each run is 2 bytes of file, 32 of memory.
        (
            "rows-and-runs",
            lambda: oxa_bytes([Frame(width=1, rows=[[Run(0, [])] * 255] * 0x7FFF)], location="pal/p.pal"),
            "loading needs",
        ),
    ],
    ids=["pixels", "frame-table", "long-frame-table", "rows-and-runs"],
)
@pytest.mark.skipif(NO_ADDRESS_SPACE_LIMIT, reason=NO_LIMIT_REASON)
@pytest.mark.skipif(UNDER_ASAN, reason="no address-space limit fits AddressSanitizer")
def test_sizes_beyond_the_address_space_left_are_refused(lay, tmp_path, name, make, message):
    """Under an address-space limit the guard's own MemoryError comes first,
    before any allocation, and the OxaF keeps working."""
    path = lay(f"{name}.oxa", make())
    if name.endswith("frame-table"):
        with open(path, "r+b") as fh:
            fh.truncate((150_000_000 if name.startswith("long") else 10_000_000) + 64)
    small = lay("small.oxa", one_frame("pal/p.pal"))
    out = load_in_child(tmp_path, path, 200 << 20, str(tmp_path / "proj" / "pal" / "p.pal"), small)
    assert out["result"] == "MemoryError", out
    assert out["message"].startswith(message) and "bytes of memory this process can get" in out["message"], out
    # Refused before the work, not after it: a load that built the records
    # first takes far longer than this, even on a quiet machine; a busy one
    # (CI beside other jobs) has taken over a second to refuse.
    assert out["seconds"] < 10 and out["then"] is True, out


# -- fuzz findings ---------------------------------------------------------------


def test_fuzz_crashers_and_seeds_replay(tmp_path):
    """Every input that ever failed a fuzz target, and the seed corpus, go
    through the same round trips from Python."""
    subprocess.run([sys.executable, str(ROOT / "fuzz" / "make_seeds.py"), str(tmp_path / "seeds")], check=True)
    crashers = ROOT / "fuzz" / "crashers"
    n = sum(1 for folder in (crashers, tmp_path / "seeds") for p in folder.rglob("*") if p.is_file())
    proc = subprocess.run(
        [sys.executable, str(ROOT / "fuzz" / "replay.py"), str(crashers), str(tmp_path / "seeds")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=child_env(),
        timeout=300,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    assert proc.stdout.splitlines()[-1] == f"replayed {n} inputs"


# -- collections inside the module's own walks -----------------------------------


@pytest.mark.parametrize("threshold", [None, 1], ids=["collector-default", "collector-threshold-1"])
@pytest.mark.parametrize("walk", collect_in_walks.WALKS)
def test_collections_inside_walks(walk, threshold, tmp_path):
    """An OxaF left in an unreachable cycle while its OxaData is walked:
    whenever the collector frees it, no list or view may reach freed frames
    (see collect_in_walks.py)."""
    iterations = 20_000
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tests" / "collect_in_walks.py"), walk, str(iterations)]
        + ([] if threshold is None else [str(threshold)]),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=child_env(),
        timeout=600,
    )
    if proc.returncode < 0:
        pytest.fail(f"died with signal {signal.Signals(-proc.returncode).name}:\n{proc.stderr[-3000:]}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    counts = json.loads(proc.stdout.splitlines()[-1])
    assert counts["walks"] == iterations
    # Both sides happened: reads of live views, and OxaFs that the collector
    # freed while their data was in use.
    assert counts["live"] > 0
    assert counts["stale"] + counts["empty"] > 0
