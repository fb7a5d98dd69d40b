"""Native pieces that Python cannot reach, through tests/native/native_checks.cpp,
built here from the library's sources with the system's C++ compiler.

The memory the renderer and loader may use is read from /proc and
/sys/fs/cgroup; a test machine has no limit to show, so the reader is pointed
at fake trees laid out like those folders.
"""
from __future__ import annotations

import os
import re
import resource
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

ROOT = Path(__file__).resolve().parent.parent
GiB = 1 << 30
MiB = 1 << 20
# What Linux writes for a v1 cgroup without a limit.
V1_UNLIMITED = 9223372036854771712


def library_sources() -> list[Path]:
    """The library's sources, from the one list in CMakeLists.txt that the
    extension and the fuzz targets build too."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"set\(DUZIV_NATIVE_SOURCES\s+([^)]*)\)", text)
    assert found, "CMakeLists.txt has no DUZIV_NATIVE_SOURCES list"
    return [ROOT / name for name in found.group(1).split()]


@pytest.fixture(scope="module")
def native_checks(tmp_path_factory) -> Path:
    """The checks program. DUZIV_NATIVE_CXXFLAGS adds compiler flags (the
    sanitizer job builds it with its sanitizers)."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        pytest.skip("no C++ compiler to build the native checks with")
    out = tmp_path_factory.mktemp("native") / "native_checks"
    src = ROOT / "src"
    sources = [ROOT / "tests" / "native" / "native_checks.cpp", *library_sources()]
    flags = os.environ.get("DUZIV_NATIVE_CXXFLAGS", "").split()
    # The compiler is not under test: nothing preloaded into this process goes into it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # One compiler per source, as many at once as there are processors, then
    # one link: a single command line would compile them one after another.
    objects = out.parent / "objects"
    objects.mkdir()

    def compile_one(i_source: tuple[int, Path]) -> subprocess.CompletedProcess:
        i, source = i_source
        return subprocess.run(
            [cxx, "-std=c++17", "-O1", *flags, f"-I{src}", "-c", str(source), "-o", str(objects / f"{i}.o")],
            capture_output=True, text=True, timeout=600, env=env,
        )

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        compiled = list(pool.map(compile_one, enumerate(sources)))
    for proc in compiled:
        assert proc.returncode == 0, proc.stderr[-4000:]
    proc = subprocess.run(
        [cxx, *flags, *(str(objects / f"{i}.o") for i in range(len(sources))), "-o", str(out)],
        capture_output=True, text=True, timeout=600, env=env,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return out


def physical_memory() -> int:
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def lay_tree(root: Path, files: dict[str, str]) -> tuple[Path, Path]:
    """Writes files (paths under proc/ and cgroup/) and returns the two roots."""
    for name, text in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (root / "proc").mkdir(exist_ok=True)
    (root / "cgroup").mkdir(exist_ok=True)
    return root / "proc", root / "cgroup"


def meminfo(available_bytes: int) -> str:
    return f"MemTotal:       99999999 kB\nMemFree:          123456 kB\nMemAvailable:   {available_bytes // 1024} kB\n"


LONG_PATH = "/".join(f"{i:03}" + "d" * 190 for i in range(18))
V1_LINES = "9:name=systemd:/\n5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/\n"

# name: (files, the limit they set, or None when none can be read)
TREES = {
    "v2-own-limit": (
        {
            "proc/self/cgroup": "0::/app.slice/x.scope\n",
            "cgroup/app.slice/x.scope/memory.max": f"{3 * GiB}\n",
            "cgroup/app.slice/x.scope/memory.current": f"{GiB}\n",
            "proc/meminfo": meminfo(5 * GiB),
        },
        2 * GiB,
    ),
    "v2-parent-binds": (
        {
            "proc/self/cgroup": "0::/app.slice/x.scope\n",
            "cgroup/app.slice/x.scope/memory.max": "max\n",
            "cgroup/app.slice/x.scope/memory.current": f"{GiB}\n",
            "cgroup/app.slice/memory.max": f"{1536 * MiB}\n",
            "cgroup/app.slice/memory.current": f"{GiB}\n",
        },
        512 * MiB,
    ),
    "v2-own-namespace": (
        {"proc/self/cgroup": "0::/\n", "cgroup/memory.max": f"{800 * MiB}\n", "cgroup/memory.current": f"{300 * MiB}\n"},
        500 * MiB,
    ),
    "v2-above-limit": (
        {"proc/self/cgroup": "0::/a\n", "cgroup/a/memory.max": f"{GiB}\n", "cgroup/a/memory.current": f"{GiB + 1}\n"},
        0,
    ),
    "v1-memory": (
        {
            "proc/self/cgroup": V1_LINES,
            "cgroup/memory/docker/abc/memory.limit_in_bytes": f"{2 * GiB}\n",
            "cgroup/memory/docker/abc/memory.usage_in_bytes": f"{512 * MiB}\n",
            "proc/meminfo": meminfo(4 * GiB),
        },
        1536 * MiB,
    ),
    "v1-joint-controllers": (
        {
            "proc/self/cgroup": "3:cpuset,memory,pids:/job\n",
            "cgroup/memory/job/memory.limit_in_bytes": f"{700 * MiB}\n",
            "cgroup/memory/job/memory.usage_in_bytes": f"{100 * MiB}\n",
        },
        600 * MiB,
    ),
    # Mounted as the container's own root: the path /proc names is not there.
    "v1-own-folder-missing": (
        {
            "proc/self/cgroup": V1_LINES,
            "cgroup/memory/memory.limit_in_bytes": f"{GiB}\n",
            "cgroup/memory/memory.usage_in_bytes": f"{200 * MiB}\n",
        },
        824 * MiB,
    ),
    "v1-unlimited-meminfo-least": (
        {
            "proc/self/cgroup": V1_LINES,
            "cgroup/memory/docker/abc/memory.limit_in_bytes": f"{V1_UNLIMITED}\n",
            "cgroup/memory/docker/abc/memory.usage_in_bytes": f"{GiB}\n",
            "proc/meminfo": meminfo(3 * GiB),
        },
        3 * GiB,
    ),
    "v1-usage-unreadable": (
        {"proc/self/cgroup": "4:memory:/j\n", "cgroup/memory/j/memory.limit_in_bytes": f"{900 * MiB}\n"},
        900 * MiB,
    ),
    # Files longer than one read's buffer, a long cgroup path, and last lines
    # without their newline.
    "long-files": (
        {
            "proc/self/cgroup": "".join(f"{i}:cpu{i}:/x\n" for i in range(9, 400)) + "0::/" + LONG_PATH,
            f"cgroup/{LONG_PATH}/memory.max": f"{3 * GiB}",
            f"cgroup/{LONG_PATH}/memory.current": f"{GiB}",
            "proc/meminfo": "".join(f"Pad{i}:  {i} kB\n" for i in range(2000)) + f"MemAvailable: {GiB // 1024} kB",
        },
        GiB,
    ),
    "nothing-readable": ({}, None),
    "garbage": (
        {
            "proc/self/cgroup": "nonsense\n4:memory\n7:memory:relative\n0::/g\n",
            "cgroup/g/memory.max": "lots\n",
            "cgroup/memory.max": "\n",
            "proc/meminfo": "MemAvailable:   many kB\n",
        },
        None,
    ),
}


@pytest.mark.parametrize("name", list(TREES))
def test_memory_limit_from_fake_trees(native_checks, tmp_path, name):
    files, limit = TREES[name]
    proc, cgroup = lay_tree(tmp_path, files)
    out = subprocess.run([str(native_checks), "memory", str(proc), str(cgroup)], capture_output=True, text=True,
                         timeout=60, check=True)
    want = physical_memory() if limit is None else min(limit, physical_memory())
    assert int(out.stdout) == want


@pytest.mark.skipif("address" in os.environ.get("DUZIV_NATIVE_CXXFLAGS", ""),
                    reason="no address-space limit fits AddressSanitizer")
def test_memory_limit_counts_the_address_space_left(native_checks, tmp_path):
    """RLIMIT_AS less what the process maps now (VmSize, here a fake 50 GiB)."""
    proc, cgroup = lay_tree(tmp_path, {"proc/self/status": "Name:\tx\nVmPeak:\t1 kB\nVmSize:\t52428800 kB\n"})
    limit = 50 * GiB + 300 * MiB

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out = subprocess.run([str(native_checks), "memory", str(proc), str(cgroup)], capture_output=True, text=True,
                         timeout=60, check=True, preexec_fn=cap)
    assert int(out.stdout) == min(300 * MiB, physical_memory())


def test_has_magic_and_set_rgba(native_checks, tmp_path):
    out = subprocess.run([str(native_checks), "members", str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


def test_records_arena_over_reloads(native_checks, tmp_path):
    """Tall frames (rows beyond a shared block) and many small ones, then a
    small animation, three times over in one OxaF (no shadow frames: shadow
    mode would cut the tall frames' heights from the second load on)."""
    tall = Frame(width=3, rows=[[Run(1, [7, 8])], [], [Run(0, [1]), Run(2, [2, 3])]] * 300)
    small = [Frame(width=4, x_offset=i, rows=[[Run(0, [i & 0xFF, 2])], [Run(3, [4])]]) for i in range(500)]
    large = tmp_path / "large.oxa"
    large.write_bytes(oxa_bytes([tall, *small, tall]))
    little = tmp_path / "little.oxa"
    little.write_bytes(oxa_bytes(small[:3]))
    palette = tmp_path / "p.pal"
    palette.write_bytes(pal_bytes(ramp_palette()))
    out = subprocess.run([str(native_checks), "records", str(large), str(little), str(palette)],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")
