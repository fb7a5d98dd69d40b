"""Every input and output of `oxa` as users get them wrong: an atlas's
picture as an output, hard links under another format's name, outputs that
are streams, names a file's contents must escape, damaged manifests,
unreadable folders, long palette files, broken pictures, pictures given as
animations, a stored speed of 0. Each case is a command on a small fixture
with its exit status, its lines and the files it leaves."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from test_oxa import OPAQUE, SCENE  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def oxa(*args: object, cwd: Path, **kw: object) -> subprocess.CompletedProcess:
    if "stdout" not in kw:
        kw["capture_output"] = True
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *[a if isinstance(a, bytes) else str(a) for a in args]],
        cwd=cwd, env=child_env(ROOT), timeout=120, **kw,
    )


def ours(proc: subprocess.CompletedProcess) -> List[str]:
    return [x for x in proc.stderr.decode("utf-8", "replace").splitlines() if x.startswith("oxa")]


def snapshot(tmp: Path) -> Dict[str, bytes]:
    return {
        os.path.relpath(p, tmp): p.read_bytes()
        for p in sorted(tmp.rglob("*")) if p.is_file() and not p.is_symlink()
    }


GREEN = (3, 252, 111, 255)


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """An animation and its palette, a picture, and a sheet with its hash atlas."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    (tmp_path / "a.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=3))
    Image.fromarray(np.full((2, 2, 4), GREEN, dtype=np.uint8)).save(tmp_path / "img.png")
    Image.fromarray(np.full((2, 4, 4), GREEN, dtype=np.uint8)).save(tmp_path / "s.sheet.png")
    atlas = {
        "frames": {"f0": {"frame": {"x": 0, "y": 0, "w": 2, "h": 2}}, "f1": {"frame": {"x": 2, "y": 0, "w": 2, "h": 2}}},
        "meta": {"image": "s.sheet.png"},
    }
    (tmp_path / "s.sheet.json").write_text(json.dumps(atlas))
    return tmp_path


# ------------------------------------------------------- inputs destroyed


@pytest.mark.parametrize(
    "args,line",
    [
        (["palette", "from", "s.sheet.json", "-o", "s.sheet.png"],
         r"oxa palette: s\.sheet\.png: is the input s\.sheet\.png; writing the palette there would destroy it"),
        (["import", "s.sheet.json", "--palette", "pal/p.pal", "--nearest", "-o", "s.sheet.png"],
         r"oxa import: s\.sheet\.png: is the input s\.sheet\.png; writing the animation there would destroy it"),
        (["import", "s.sheet.json", "--palette", "auto", "-o", "x.oxa", "--palette-out", "s.sheet.png"],
         r"oxa import: s\.sheet\.png: is the input s\.sheet\.png; writing the palette there would destroy it"),
        (["palette", "convert", "pal/p.pal", "-o", "hard.gpl"],
         r"oxa palette: hard\.gpl: is the input pal/p\.pal; writing the palette as gpl there would destroy it"),
    ],
    ids=["palette-from-over-sheet", "import-over-sheet", "import-palette-over-sheet", "convert-over-hard-link"],
)
def test_an_output_over_an_input_of_another_format_is_refused(project, args, line):
    os.link(project / "pal" / "p.pal", project / "hard.gpl")
    before = snapshot(project)
    proc = oxa(*args, cwd=project)
    assert proc.returncode == 2 and [re.fullmatch(line, x) is not None for x in ours(proc)] == [True], proc.stderr
    assert snapshot(project) == before


def test_converting_in_place_within_one_format_is_still_an_edit(project):
    os.link(project / "pal" / "p.pal", project / "hard.pal")
    proc = oxa("palette", "convert", "pal/p.pal", "-o", "hard.pal", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert (project / "pal" / "p.pal").read_bytes() == pal_bytes(OPAQUE)


@pytest.mark.parametrize(
    "args", [["import", "s.sheet.json", "--palette", "pal/p.pal", "--nearest", "-o", "x.oxa"],
             ["palette", "from", "s.sheet.json", "-o", "x.pal"]],
    ids=["import", "palette-from"],
)
def test_an_atlas_naming_a_fifo_is_refused_without_waiting(project, args):
    (project / "s.sheet.png").unlink()
    os.mkfifo(project / "s.sheet.png")
    proc = oxa(*args, cwd=project)
    assert proc.returncode == 1 and ours(proc) == ["oxa: s.sheet.png: not a regular file"], proc.stderr
    assert not (project / "x.oxa").exists() and not (project / "x.pal").exists()


# ------------------------------------------------------- streams


@pytest.mark.parametrize(
    "args,ext",
    [
        (["palette", "convert", "pal/p.pal", "-o", "/dev/stdout", "--to", "pal"], "pal"),
        (["palette", "from", "img.png", "-o", "/dev/stdout", "--to", "hex"], "hex"),
        (["import", "img.png", "--palette", "pal/p.pal", "-o", "/dev/stdout"], "oxa"),
        (["import", "img.png", "--palette", "auto", "-o", "/dev/stdout", "--palette-out", "pal/i.pal",
          "--project", "."], "oxa"),
        (["recolor", "a.oxa", "--swap", "1:2", "-o", "/dev/stdout", "--palette-out", "pal/r.pal", "--project", "."], "oxa"),
    ],
    ids=["convert", "palette-from", "import", "import-auto", "recolor"],
)
@pytest.mark.parametrize("into", ["file", "pipe"])
def test_status_lines_stay_off_an_output_on_stdout(project, args, ext, into):
    if into == "file":
        with open(project / f"out.{ext}", "wb") as f:
            proc = oxa(*args, cwd=project, stdout=f, stderr=subprocess.PIPE)
        data = (project / f"out.{ext}").read_bytes()
    else:
        proc = oxa(*args, cwd=project)
        data = proc.stdout
    assert proc.returncode == 0, proc.stderr
    assert b"wrote" not in data and b"colours" not in data[-200:] and b"frames," not in data
    assert proc.stderr  # the status said somewhere
    if ext == "pal":
        assert data == pal_bytes(OPAQUE)
    if ext == "oxa":
        (project / "back.oxa").write_bytes(data)
        assert oxa("info", "back.oxa", cwd=project).returncode == 0


def test_a_status_line_goes_to_stderr_when_the_output_is_stdout_by_name(project):
    with open(project / "out.pal", "wb") as f:
        proc = oxa("palette", "convert", "pal/p.pal", "-o", "out.pal", cwd=project, stdout=f, stderr=subprocess.PIPE)
    assert proc.returncode == 0 and b"out.pal: 256 colours" in proc.stderr
    assert (project / "out.pal").read_bytes() == pal_bytes(OPAQUE)


@pytest.mark.parametrize(
    "command,extra,line",
    [
        (["import", "img.png", "--palette", "auto"], [],
         r"oxa import: /dev/stdout is a stream: with --palette auto give --palette-out for the palette"),
        (["import", "img.png", "--palette", "auto"], ["--palette-out", "pal/i.pal"],
         r"oxa import: /dev/stdout is a stream: give --project, .*"),
        (["recolor", "a.oxa", "--hue", "30"], [],
         r"oxa recolor: /dev/stdout is a stream: give --palette-out for the palette"),
        (["recolor", "a.oxa", "--hue", "30"], ["--palette-out", "pal/r.pal"],
         r"oxa recolor: /dev/stdout is a stream: give --project, .*"),
    ],
    ids=["import-no-palette-out", "import-no-project", "recolor-no-palette-out", "recolor-no-project"],
)
def test_a_palette_beside_a_stream_must_be_placed(project, command, extra, line):
    """An output on stdout has no folder for the palette it needs beside it."""
    before, had = snapshot(project), os.path.exists("/dev/pal")
    proc = oxa(*command, "-o", "/dev/stdout", *extra, cwd=project)
    assert had or not os.path.exists("/dev/pal")
    assert proc.returncode == 2 and proc.stdout == b"", proc.stderr
    assert [re.fullmatch(line, x) is not None for x in ours(proc)] == [True], proc.stderr
    assert snapshot(project) == before


def test_import_palette_out_is_where_the_palette_goes_and_what_the_file_names(project):
    proc = oxa("import", "img.png", "--palette", "auto", "-o", "i.oxa", "--palette-out", "colours/x.pal", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert (project / "colours" / "x.pal").exists() and not (project / "pal" / "i.pal").exists()
    info = json.loads(oxa("info", "--json", "i.oxa", cwd=project).stdout)[0]
    assert info["palette"]["location"] == "colours/x.pal" and info["palette"]["problem"] is None


# ------------------------------------------------------- bad inputs, one line

# A mutated GIF on which Pillow's decoder raises ValueError ("tile cannot
# extend outside image"), found by mutating small GIFs.
DAMAGED_GIF = bytes.fromhex(
    "474946383961050004008400607a371797523be65fa29b700a7c7b51346a9d65973aeab8298fab332fa1336aa3e6c8cc"
    "2020c79d15c19681e52eade93980f0b684000000000000000000000000000000000000000000000000000000000000"
    "000000000000000021f90400050000002c000000050000002c0004"
)


def hash_atlas(frame: object, image: object = "s.sheet.png") -> str:
    return json.dumps({"frames": {"f": {"frame": frame}}, "meta": {"image": image}})


def oxa_atlas(speed: int = 0, offset_x: int = 0) -> str:
    return json.dumps({"image": "s.sheet.png", "speed": speed,
                       "frames": [{"x": 0, "y": 0, "w": 2, "h": 2, "offset_x": offset_x, "offset_y": 0}]})


BAD_INPUTS = [
    ("damaged-gif", "t.gif", DAMAGED_GIF, r"t\.gif: a damaged or unreadable image \(.+\)"),
    ("atlas-1e400", "t.json", hash_atlas({"x": 0, "y": 0, "w": 2, "h": 2}).replace('"x": 0', '"x": 1e400'),
     r"t\.json: frame 'f'\.frame\.x is inf, not a whole number"),
    ("atlas-nan", "t.json", hash_atlas({"x": 0, "y": 0, "w": 2, "h": 2}).replace('"x": 0', '"x": NaN'),
     r"t\.json: not JSON: NaN is not a number JSON allows"),
    ("atlas-nul-name", "t.json", hash_atlas({"x": 0, "y": 0, "w": 2, "h": 2}, "s\0.png"),
     r"t\.json: the atlas's image name holds a NUL character"),
    ("atlas-deep", "t.json", "[" * 100_000 + "]" * 100_000, r"t\.json: not JSON: nested too deeply"),
    ("atlas-offset", "t.json", oxa_atlas(offset_x=70_000), r"t\.json: x offset 70000: a frame's offsets are -32768 to 32767"),
    ("atlas-speed", "t.json", oxa_atlas(speed=1 << 40), r"t\.json: speed 1099511627776 does not fit 32 bits"),
]


@pytest.mark.parametrize("name,data,line", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
@pytest.mark.parametrize("command", [["import", "--palette", "auto", "-o", "x.oxa"], ["palette", "from", "-o", "x.pal"]],
                         ids=["import", "palette-from"])
def test_a_bad_input_fails_the_whole_build_in_one_line(project, name, data, line, command):
    if command[0] == "palette" and "offset" in line:
        pytest.skip("a palette takes no offsets")
    (project / name).write_bytes(data if isinstance(data, bytes) else data.encode())
    before = snapshot(project)
    args = [*command[:-2], "img.png", name, *command[-2:]] if command[0] == "import" else [*command[:2], "img.png", name, *command[2:]]
    proc = oxa(*args, cwd=project)
    assert proc.returncode == 1 and [re.fullmatch("oxa: " + line, x) is not None for x in ours(proc)] == [True], proc.stderr
    assert b"Traceback" not in proc.stderr and snapshot(project) == before


@pytest.mark.parametrize(
    "data,line",
    [
        (lambda: png_bytes(np.zeros((0, 0, 4), np.uint8)), r"oxa: w\.png: not a PNG Pillow can read"),
        (lambda: png_bytes(np.zeros((1, 2, 4), np.uint8))[:40], r"oxa: w\.png: not a PNG Pillow can read(: .+)?"),
    ],
    ids=["zero-by-zero", "cut-short"],
)
def test_a_broken_swatch_is_named_in_one_line(project, data, line):
    (project / "w.png").write_bytes(data())
    proc = oxa("palette", "convert", "w.png", "-o", "x.pal", cwd=project)
    assert proc.returncode == 1 and [re.fullmatch(line, x) is not None for x in ours(proc)] == [True], proc.stderr
    assert b"_io." not in proc.stderr and not (project / "x.pal").exists()


def png_bytes(pixels: "np.ndarray") -> bytes:
    """A PNG written from the layout, so a 0x0 one can be made too."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height, width = pixels.shape[:2]
    raw = b"".join(b"\0" + pixels[y].tobytes() for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_a_library_warning_is_one_line_naming_the_file(project):
    """An APNG whose animation control says 0 frames: Pillow warns and reads
    its default image."""
    import struct
    import zlib

    frames = [Image.fromarray(np.full((2, 2, 4), (80 * i, 10, 10, 255), np.uint8)) for i in range(2)]
    frames[0].save(project / "a.png", save_all=True, append_images=frames[1:], duration=50)
    data = (project / "a.png").read_bytes()
    at = data.index(b"acTL")
    body = struct.pack(">II", 0, 0)
    data = data[:at + 4] + body + struct.pack(">I", zlib.crc32(b"acTL" + body)) + data[at + 16:]
    (project / "a.png").write_bytes(data)
    proc = oxa("palette", "from", "a.png", "-o", "x.pal", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().splitlines() == ["oxa: a.png: warning: Invalid APNG, will use default PNG image if possible"]


# ------------------------------------------------------- pictures as animations

PICTURES = [
    ("gif87a", "GIF", b"GIF87a\x02\x00\x02\x00\x00\x00\x00;"),
    ("gif89a", "GIF", b"GIF89a\x02\x00\x02\x00\x00\x00\x00;"),
    ("png", "PNG", None),  # made from a picture below
    ("webp", "WebP", b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00/\x01\x00\x00\x00\x07\x10\x11\x11\x88\x88\xfe\x07\x00"),
    ("bmp", "BMP", b"BM" + bytes(60)),
    ("json", "JSON", b'\xef\xbb\xbf {"frames": [], "image": "s.png"}'),
]
LOADERS = [
    ("info", ["info", "{f}"]),
    ("render", ["render", "{f}", "-o", "out", "--format", "png,gif"]),
    ("preview", ["preview", "{f}", "-o", "p.html"]),
    ("recolor", ["recolor", "{f}", "--swap", "1:2", "-o", "r.oxa"]),
]


@pytest.mark.parametrize("kind,word,data", PICTURES, ids=[p[0] for p in PICTURES])
@pytest.mark.parametrize("command", [c[1] for c in LOADERS], ids=[c[0] for c in LOADERS])
def test_a_picture_given_as_an_animation_points_at_import(project, kind, word, data, command):
    name = f"pic.{kind}"
    (project / name).write_bytes(data if data is not None else (project / "img.png").read_bytes())
    proc = oxa(*[a.format(f=name) for a in command], cwd=project)
    what = "JSON document" if word == "JSON" else f"{word} picture"
    assert proc.returncode == 1, proc.stderr
    assert ours(proc) == [f"oxa: {name}: a {what}, not an animation file; to make one: oxa import {name}"]
    assert not (project / "out").exists() or not any((project / "out").iterdir())
    assert not (project / "p.html").exists() and not (project / "r.oxa").exists()


def test_batch_refuses_a_picture_named_oxa_and_goes_on(project):
    (project / "art").mkdir()
    (project / "art" / "a.oxa").write_bytes((project / "a.oxa").read_bytes())
    (project / "art" / "pic.oxa").write_bytes((project / "img.png").read_bytes())
    (project / "art" / "pal").symlink_to(project / "pal")
    proc = oxa("batch", "art", "-o", "out", "--jobs", "1", cwd=project)
    assert proc.returncode == 1, proc.stderr
    assert ours(proc) == ["oxa: art/pic.oxa: a PNG picture, not an animation file; to make one: oxa import art/pic.oxa"]
    assert (project / "out" / "a_000.png").exists()


@pytest.mark.parametrize("text", [b"[1, 2]", b"{not json", b"{}"[:1]], ids=["json-array", "broken-object", "brace"])
def test_other_files_still_load_as_headerless_animations(project, text):
    (project / "x.oxa").write_bytes(text)
    proc = oxa("info", "x.oxa", cwd=project)
    assert proc.returncode == 0 and b"not an animation file" not in proc.stderr, proc.stderr


# ------------------------------------------------------- speed 0


def test_ms_per_speed_with_speed_0_renders_at_the_default_and_says_so_once(project):
    (project / "z.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=0))
    proc = oxa("render", "z.oxa", "-o", "out", "--format", "png,gif,apng", "--ms-per-speed", "5", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert ours(proc) == ["oxa: z.oxa: warning: its stored speed is 0: frames last the default 100 ms, not speed times --ms-per-speed"]
    with Image.open(project / "out" / "z.gif") as gif:
        assert gif.info["duration"] == 100
    with Image.open(project / "out" / "z.apng") as apng:
        apng.seek(1)
        assert apng.info["duration"] == 100


def test_batch_ms_per_speed_renders_every_file_of_a_mixed_folder(project):
    (project / "art").mkdir()
    (project / "art" / "pal").symlink_to(project / "pal")
    for speed in (0, 3, 0):
        (project / "art" / f"s{speed}_{len(list((project / 'art').iterdir()))}.oxa").write_bytes(
            oxa_bytes(SCENE, background=1, speed=speed))
    proc = oxa("batch", "art", "-o", "out", "--format", "gif", "--ms-per-speed", "1", "--jobs", "1", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert len(list((project / "out").glob("*.gif"))) == 3
    assert len([x for x in ours(proc) if "stored speed is 0" in x]) == 2


def test_a_speed_that_gives_no_duration_fails_before_any_picture_is_written(project):
    (project / "one.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=1))
    proc = oxa("render", "one.oxa", "-o", "out", "--format", "png,gif", "--ms-per-speed", "0.1", cwd=project)
    assert proc.returncode == 1 and ours(proc) == [
        "oxa: one.oxa: speed 1 times --ms-per-speed 0.1 is no duration; give --ms"], proc.stderr
    assert not list((project / "out").iterdir())


# ------------------------------------------------------- damaged manifests


def _nul_output(manifest: dict) -> dict:
    manifest["outputs"]["a\0.png"] = {"size": 1, "sha256": "0" * 64}
    return manifest


@pytest.mark.parametrize(
    "damage",
    [
        lambda m: b"[" * 100_000 + b"]" * 100_000,
        lambda m: json.dumps(_nul_output(m)).encode(),
    ],
    ids=["deep", "nul-in-name"],
)
def test_a_damaged_manifest_is_not_up_to_date_and_is_replaced(project, damage):
    (project / "art").mkdir()
    (project / "art" / "a.oxa").write_bytes((project / "a.oxa").read_bytes())
    (project / "art" / "pal").symlink_to(project / "pal")
    run = ["batch", "art", "-o", "out", "--resume", "--jobs", "1"]
    assert oxa(*run, cwd=project).returncode == 0
    manifest = project / "out" / "a.oxa-done.json"
    manifest.write_bytes(damage(json.loads(manifest.read_bytes())))
    for converted in (1, 0):  # rendered again, then up to date
        proc = oxa(*run, cwd=project)
        assert proc.returncode == 0 and f"{converted} converted".encode() in proc.stdout, proc.stdout + proc.stderr
    assert set(json.loads(manifest.read_bytes())["outputs"]) == {p.name for p in (project / "out").glob("a_*.png")}


# ------------------------------------------------------- folder walks


def unreadable_folder(root: Path) -> str:
    """A folder the walk cannot list, even as root: nested so deep that its
    path is longer than the system takes (made level by level through
    descriptors). Returns the first folder's name."""
    name = "d" * 250
    fd = os.open(root, os.O_RDONLY)
    for _ in range(18):
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)
    return name


@pytest.fixture
def hostile_folder(project: Path) -> Path:
    art = project / "art"
    art.mkdir()
    (art / "a.oxa").write_bytes((project / "a.oxa").read_bytes())
    (art / "pal").symlink_to(project / "pal")
    os.mkfifo(art / "f.oxa")
    (art / "loop.oxa").symlink_to("loop.oxa")
    unreadable_folder(art)
    return art


def test_batch_reports_an_unreadable_folder(hostile_folder, project):
    proc = oxa("batch", "art", "-o", "out", "--jobs", "1", cwd=project)
    lines = ours(proc)
    assert proc.returncode == 1, proc.stderr
    assert "oxa: art/f.oxa: not a regular file" in lines
    assert any(x.startswith("oxa: art/loop.oxa: ") for x in lines)
    assert [x for x in lines if "cannot read the folder: File name too long" in x], lines
    assert (project / "out" / "a_000.png").exists()


def test_the_gallery_lists_what_it_did_not_show(hostile_folder, project):
    proc = oxa("preview", "art", "-o", "g.html", cwd=project)
    lines = ours(proc)
    assert proc.returncode == 1, proc.stderr
    assert "oxa: art/f.oxa: not a regular file" in lines
    assert any(x.startswith("oxa: art/loop.oxa: ") for x in lines)
    assert [x for x in lines if "cannot read the folder: File name too long" in x], lines
    page = (project / "g.html").read_text()
    listed = page[page.index("Not shown"):]
    assert "f.oxa: not a regular file" in listed and "loop.oxa: " in listed and "cannot read the folder" in listed


@pytest.mark.parametrize("name", [b"sprites #2", b"mix?", b"pct%41", b"g\xff"], ids=["hash", "query", "percent", "not-utf8"])
def test_gallery_links_reach_their_player_pages(project, name):
    (project / "art").mkdir()
    (project / "art" / "a.oxa").write_bytes((project / "a.oxa").read_bytes())
    (project / "art" / "pal").symlink_to(project / "pal")
    proc = oxa("preview", "art", "-o", name + b".html", cwd=project)
    assert proc.returncode == 0, proc.stderr
    from urllib.parse import unquote_to_bytes, urlsplit

    with open(os.path.join(os.fsencode(project), name + b".html"), "rb") as f:
        hrefs = re.findall(rb'class="card" href="([^"]+)"', f.read())
    assert len(hrefs) == 1
    target = unquote_to_bytes(urlsplit(hrefs[0].replace(b"&amp;", b"&")).path)
    assert os.path.isfile(os.path.join(os.fsencode(project), target)), target


# ------------------------------------------------------- long palette files


def test_a_palette_file_is_read_whole(project):
    text = "GIMP Palette\nName: long\n#\n  1   2   3\n# " + "x" * (2 << 20) + "\n  4   5   6\n"
    (project / "long.gpl").write_text(text)
    proc = oxa("palette", "convert", "long.gpl", "-o", "long.hex", cwd=project)
    assert proc.returncode == 0, proc.stderr
    assert (project / "long.hex").read_text() == "010203\n040506\n"


@pytest.mark.parametrize("command", [["palette", "show", "big.gpl"], ["palette", "convert", "big.gpl", "-o", "x.pal"]],
                         ids=["show", "convert"])
def test_a_palette_file_above_the_stated_size_is_refused(project, command):
    with open(project / "big.gpl", "wb") as f:
        f.write(b"GIMP Palette\n  1   2   3\n")
        f.truncate((16 << 20) + 1)  # sparse: costs no disk
    proc = oxa(*command, cwd=project)
    assert proc.returncode == 1 and ours(proc) == [
        "oxa: big.gpl: 16777217 bytes; a palette file is read up to 16 MiB"], proc.stderr
    assert not (project / "x.pal").exists()


# ------------------------------------------------------- names in contents


@pytest.mark.parametrize("name", [b"x\xff.gpl", b"x\n7 8 9.gpl", b"x\xff\n7 8 9.gpl"], ids=["not-utf8", "newline", "both"])
def test_a_gpl_name_stays_one_line_of_text(project, name):
    (project / "two.hex").write_text("010203\n040506\n")
    proc = oxa("palette", "convert", "two.hex", "-o", name, cwd=project)
    assert proc.returncode == 0, proc.stderr
    data = (project / os.fsdecode(name)).read_bytes()
    data.decode("utf-8")  # the whole file is text
    assert [line for line in data.splitlines() if line.startswith(b"Name:")] == [b"Name: " + name[:-4].replace(b"\n", b"\\n").replace(b"\xff", b"\\xff")]
    back = oxa("palette", "convert", name, "-o", "back.hex", cwd=project)
    assert back.returncode == 0 and (project / "back.hex").read_text() == "010203\n040506\n", back.stderr


@pytest.mark.parametrize(
    "args,palette",
    [
        (["import", "img.png", "--palette", b"pal/p\xff.pal", "--nearest", "-o", b"out\xff.oxa"], b"pal/p\xff.pal"),
        (["import", "img.png", "--palette", "auto", "-o", b"out\xff.oxa"], b"pal/out\xff.pal"),
    ],
    ids=["palette", "auto"],
)
def test_names_that_are_not_utf8_reach_the_files(project, args, palette):
    os.link(project / "pal" / "p.pal", os.path.join(os.fsencode(project), b"pal/p\xff.pal"))
    proc = oxa(*args, cwd=project)
    assert proc.returncode == 0 and b"failed" not in proc.stderr, proc.stderr
    info = oxa("info", "--json", b"out\xff.oxa", cwd=project)
    entry = json.loads(info.stdout)[0]
    assert info.returncode == 0 and entry["palette"]["problem"] is None, info.stdout
    assert os.fsencode(entry["palette"]["location"]) == palette


def test_a_gallery_is_not_written_over_a_palette_its_animations_read(project):
    (project / "art").mkdir()
    (project / "art" / "a.oxa").write_bytes((project / "a.oxa").read_bytes())
    (project / "art" / "pal").symlink_to(project / "pal")
    before = snapshot(project)
    proc = oxa("preview", "art", "-o", "pal/p.pal", cwd=project)
    assert proc.returncode == 2 and len(ours(proc)) == 1 and "writing the page there would destroy it" in ours(proc)[0]
    assert snapshot(project) == before


@pytest.mark.parametrize(
    "command,done",
    [(["info", "t.gif", "pic.png", "a.oxa"], lambda p, out: b"a.oxa:" in out),
     (["render", "t.gif", "pic.png", "a.oxa", "-o", "out"], lambda p, out: (p / "out" / "a_000.png").exists())],
    ids=["info", "render"],
)
def test_per_input_commands_go_on_after_a_bad_input(project, command, done):
    (project / "t.gif").write_bytes(DAMAGED_GIF)
    (project / "pic.png").write_bytes((project / "img.png").read_bytes())
    proc = oxa(*command, cwd=project)
    assert proc.returncode == 1 and done(project, proc.stdout), proc.stderr
    assert [x.split(": ")[1] for x in ours(proc)] == ["t.gif", "pic.png"], proc.stderr
