"""The module's face: identity, the ten classes, rendered signatures,
conversions at the boundary, the import-time version gate and imports in
sub-interpreters."""
from __future__ import annotations

import contextlib
import importlib
import importlib.util
import json
import os
import pydoc
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

CLASSES = [
    "OxaInfo",
    "OxaData",
    "OxaFrame",
    "OxaPixelSet",
    "OxaPixelBlock",
    "OxaFrameBufferObject",
    "OxaFrameBuffer",
    "PalFColor",
    "PalF",
    "OxaF",
]
NO_CONSTRUCTOR = [c for c in CLASSES if c not in ("OxaFrameBuffer", "PalF", "OxaF")]


@pytest.fixture
def instances(project):
    """One live instance of each of the ten classes, from a loaded 2x2 animation."""
    root, write = project
    path = write("a.oxa", oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])], [Run(0, [3, 4])]])]))
    oxa = duziv.OxaF()
    data = oxa.load(str(path))
    assert data is not None
    frame = data.frames[0]
    row = frame.pixel_sets[0]
    return {
        "OxaInfo": data.info,
        "OxaData": data,
        "OxaFrame": frame,
        "OxaPixelSet": row,
        "OxaPixelBlock": row.blocks[0],
        "OxaFrameBufferObject": oxa.get_frame_buffer()[0],
        "OxaFrameBuffer": duziv.OxaFrameBuffer(data),
        "PalFColor": data.palette.get_color(1),
        "PalF": data.palette,
        "OxaF": oxa,
    }


# -- identity --------------------------------------------------------------


def test_version_and_doc():
    assert duziv.__version__ == "0.8.0"
    assert duziv.__doc__ == "OX1 animation graphics parser for Python"


def test_module_holds_exactly_the_ten_classes():
    public = {k: v for k, v in vars(duziv).items() if not (k.startswith("__") and k.endswith("__"))}
    assert sorted(public) == sorted(CLASSES)
    for name, cls in public.items():
        assert isinstance(cls, type), name
        assert cls.__module__ == "duziv"
        assert cls.__qualname__ == name
        assert cls.__bases__ != () and all(b.__module__ != "duziv" for b in cls.__bases__)


def test_reimport_gives_identical_module_and_classes():
    classes = {name: getattr(duziv, name) for name in CLASSES}
    saved = sys.modules.pop("duziv")
    try:
        again = importlib.import_module("duziv")
    finally:
        sys.modules["duziv"] = saved
    assert again is saved
    for name, cls in classes.items():
        assert getattr(again, name) is cls


# -- constructors ----------------------------------------------------------


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_class_without_constructor_refuses_calls(name):
    with pytest.raises(TypeError) as info:
        getattr(duziv, name)()
    assert str(info.value) == f"duziv.{name}: No constructor defined!"


def test_oxaf_and_palf_construct_without_arguments():
    assert isinstance(duziv.OxaF(), duziv.OxaF)
    assert isinstance(duziv.PalF(), duziv.PalF)
    with pytest.raises(TypeError):
        duziv.PalF(1)


def test_frame_buffer_refuses_none():
    with pytest.raises(TypeError) as info:
        duziv.OxaFrameBuffer(None)
    assert str(info.value).startswith("__init__(): incompatible constructor arguments.")


def test_classes_can_be_subclassed(tmp_path):
    class MyPal(duziv.PalF):
        pass

    class MyOxa(duziv.OxaF):
        pass

    (tmp_path / "p.pal").write_bytes(pal_bytes([(1, 2, 3, 4)]))
    pal = MyPal()
    assert pal.load(str(tmp_path / "p.pal")) == 1
    assert (pal.get_color(0).r, pal.get_color(0).a) == (1, 4)
    assert MyOxa().data().frames == []


@pytest.mark.parametrize("name", CLASSES)
def test_unknown_attribute_assignment_is_refused(name, instances):
    obj = instances[name]
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        memoryview(obj)


# -- rendered signatures ---------------------------------------------------

PALF_LOCATION_DOC = (
    "location(*args, **kwargs)\n"
    "Overloaded function.\n"
    "\n"
    "1. location(self: duziv.PalF, arg0: str) -> None\n"
    "\n"
    "2. location(self: duziv.PalF) -> str\n"
)
OXAF_LOAD_SIGNATURE = (
    "load(self: duziv.OxaF, file_name: str, color_profile: typing.SupportsInt | typing.SupportsIndex = 0, "
    "io_pal: str = '') -> duziv.OxaData"
)


def test_help_shows_palf_location_overloads_setter_first():
    assert duziv.PalF.location.__doc__ == PALF_LOCATION_DOC
    shown = pydoc.render_doc(duziv.PalF.location, renderer=pydoc.plaintext)
    # pydoc indents blank lines up to 3.11 and leaves them empty from 3.12 on.
    shown = "\n".join(line.rstrip() for line in shown.splitlines())
    expected_block = "\n".join("    " + line if line else "" for line in PALF_LOCATION_DOC.splitlines())
    assert expected_block in shown


def test_help_shows_oxaf_load_signature():
    assert duziv.OxaF.load.__doc__ == OXAF_LOAD_SIGNATURE + "\n"
    assert "    " + OXAF_LOAD_SIGNATURE + "\n" in pydoc.render_doc(duziv.OxaF.load, renderer=pydoc.plaintext)


@pytest.mark.parametrize(
    "owner, member, doc",
    [
        # Classes registered after the member show by their bare native name.
        ("OxaData", "frames", "(self: duziv.OxaData) -> list[OxaFrame]\n"),
        ("OxaData", "palette", "(self: duziv.OxaData) -> PalF\n"),
        ("OxaFrame", "pixel_sets", "(self: duziv.OxaFrame) -> list[OxaPixelSet]\n"),
        ("OxaPixelSet", "blocks", "(self: duziv.OxaPixelSet) -> list[OxaPixelBlock]\n"),
        ("OxaData", "info", "(self: duziv.OxaData) -> duziv.OxaInfo\n"),
        ("PalFColor", "r", "(self: duziv.PalFColor) -> int\n"),
        ("OxaFrameBufferObject", "pixels", "(self: duziv.OxaFrameBufferObject) -> bytes\n"),
    ],
    ids=lambda v: v if isinstance(v, str) and not v.startswith("(") else "",
)
def test_property_getter_signatures(owner, member, doc):
    prop = getattr(getattr(duziv, owner), member)
    assert prop.__doc__ == ""
    assert prop.fget.__doc__ == doc


@pytest.mark.parametrize(
    "owner, member, doc",
    [
        ("PalF", "__init__", "__init__(self: duziv.PalF) -> None\n"),
        ("OxaFrameBuffer", "__init__", "__init__(self: duziv.OxaFrameBuffer, arg0: duziv.OxaData) -> None\n"),
        ("PalF", "load", "load(self: duziv.PalF, arg0: str) -> int\n"),
        ("PalF", "save", "save(self: duziv.PalF, arg0: str) -> None\n"),
        (
            "PalF",
            "get_color",
            "get_color(self: duziv.PalF, arg0: typing.SupportsInt | typing.SupportsIndex) -> duziv.PalFColor\n",
        ),
        (
            "PalF",
            "colors",
            "colors(*args, **kwargs)\nOverloaded function.\n\n"
            "1. colors(self: duziv.PalF, arg0: collections.abc.Sequence[duziv.PalFColor]) -> None\n\n"
            "2. colors(self: duziv.PalF) -> list[duziv.PalFColor]\n",
        ),
        (
            "PalF",
            "color_model",
            "color_model(*args, **kwargs)\nOverloaded function.\n\n"
            "1. color_model(self: duziv.PalF, arg0: typing.SupportsInt | typing.SupportsIndex) -> None\n\n"
            "2. color_model(self: duziv.PalF) -> int\n",
        ),
    ],
    ids=lambda v: v if isinstance(v, str) and "(" not in v else "",
)
def test_method_signatures(owner, member, doc):
    assert getattr(getattr(duziv, owner), member).__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_every_member_shows_self_with_its_class(name):
    cls = getattr(duziv, name)
    own = f"self: duziv.{name}"
    for member, value in vars(cls).items():
        if isinstance(value, property):
            for fn in (value.fget, value.fset):
                if fn is not None:
                    assert fn.__doc__.startswith(f"({own}"), (member, fn.__doc__)
        elif type(value).__name__ == "instancemethod" and not member.startswith("_pybind11_"):
            signatures = [line for line in value.__doc__.splitlines() if "(" in line and "->" in line]
            assert signatures, member
            for line in signatures:
                assert f"{member}({own}" in line, (member, line)


# -- conversions at the boundary -------------------------------------------


class OnlyIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class OnlyInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@contextlib.contextmanager
def only_int_warning():
    """Python 3.9 converts through __int__ alone but, on some of the paths
    pybind11 takes, warns that this is deprecated; the value is accepted
    either way, and from 3.10 on nothing warns."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r".*__int__ is deprecated", category=DeprecationWarning)
        yield


@pytest.mark.parametrize(
    "accessor, good, bad",
    [
        ("location_size", [0, 4294967295, 123], [-1, 4294967296, 1.5, "7", None]),
        ("color_model", [-2147483648, 2147483647, -1], [2147483648, -2147483649, 1.5, "7", None]),
    ],
)
def test_integer_accessors_accept_their_range_only(accessor, good, bad):
    pal = duziv.PalF()
    set_get = getattr(pal, accessor)
    for value in good:
        set_get(value)
        assert set_get() == value
    set_get(OnlyIndex(42))
    assert set_get() == 42
    with only_int_warning():
        set_get(OnlyInt(43))
    assert set_get() == 43
    for value in bad:
        with pytest.raises(TypeError):
            set_get(value)
        assert set_get() == 43


def test_get_color_index_outside_int32_is_a_type_error(tmp_path, capfd):
    pal = duziv.PalF()
    with pytest.raises(TypeError):
        pal.get_color(2**31)
    with pytest.raises(TypeError):
        pal.get_color(1.0)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))], ids=["str", "bytes", "bytearray"])
def test_paths_accept_str_bytes_and_bytearray(kind, tmp_path):
    src = tmp_path / "src.pal"
    out = tmp_path / "out.pal"
    src.write_bytes(pal_bytes(ramp_palette(3)))
    pal = duziv.PalF()
    assert pal.load(kind(str(src))) == 1
    pal.save(kind(str(out)))
    assert out.read_bytes() == pal_bytes(ramp_palette(3) + [(0, 0, 0, 255)] * 253)
    pal.location(kind("pal/p.pal"))
    assert pal.location() == "pal/p.pal"


def test_non_utf8_bytes_path_reaches_file_system_unchanged(tmp_path, capfdbinary):
    raw = os.fsencode(str(tmp_path)) + b"/pal\xff.pal"
    pal = duziv.PalF()
    pal.colors([])
    pal.save(raw)
    assert b"pal\xff.pal" in os.listdir(os.fsencode(str(tmp_path)))
    assert pal.load(raw) == -2  # the saved empty list
    missing = raw + b"\xfe"
    assert pal.load(missing) == -1
    assert capfdbinary.readouterr().err == (
        b"ERROR: Invalid color count: 0\nERROR: Could not open palette file: " + missing + b"\n"
    )


def test_location_strings_cross_unchanged_and_decode_strictly():
    pal = duziv.PalF()
    pal.location("a\0b/\u00e9.pal")
    assert pal.location() == "a\0b/\u00e9.pal"
    pal.location(b"\xffbad")
    with pytest.raises(UnicodeDecodeError):
        pal.location()


@pytest.mark.parametrize("value", ["abc", b"abcd"], ids=["str", "bytes"])
def test_string_refused_where_a_list_is_expected(value):
    pal = duziv.PalF()
    with pytest.raises(TypeError) as info:
        pal.colors(value)
    assert str(info.value).startswith("colors(): incompatible function arguments.")
    assert pal.colors() == []


def test_any_sequence_of_colours_is_accepted(tmp_path):
    (tmp_path / "p.pal").write_bytes(pal_bytes(ramp_palette(3)))
    src = duziv.PalF()
    src.load(str(tmp_path / "p.pal"))
    three = src.colors()[:3]
    pal = duziv.PalF()
    for given in (tuple(three), (c for c in three), map(lambda c: c, three), dict(enumerate(three)).values()):
        pal.colors(given)
        assert [(c.r, c.g, c.b, c.a) for c in pal.colors()] == ramp_palette(3)


# -- version gate ----------------------------------------------------------

GATE_PROBE = r"""
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("duziv", path)
module_spec = importlib.util.spec_from_file_location("duziv", path, loader=loader)
try:
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    outcome = ["imported", ""]
except ImportError as exc:
    outcome = ["ImportError", str(exc)]
print(json.dumps(outcome + [sys.version]))
"""


def other_interpreters() -> list[Path]:
    """The newest pyenv release of every other minor version the package supports.

    The suite runs under each of them too, so every pair is tried both ways."""
    root = Path(os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))) / "versions"
    found: dict[int, tuple[int, Path]] = {}
    for candidate in root.glob("3.*/bin/python3"):
        m = re.fullmatch(r"3\.(\d+)\.(\d+)", candidate.parent.parent.name)
        if not m:
            continue
        minor, patch = int(m.group(1)), int(m.group(2))
        if minor != sys.version_info.minor and minor >= 9 and patch >= found.get(minor, (-1, candidate))[0]:
            found[minor] = (patch, candidate)
    return [found[k][1] for k in sorted(found)]


INTERPRETERS = other_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no CPython of another minor version on this machine")
@pytest.mark.parametrize("python", INTERPRETERS, ids=lambda p: p.parent.parent.name)
def test_version_gate_refuses_other_minor_version(python):
    result = subprocess.run(
        [str(python), "-I", "-c", GATE_PROBE, duziv.__file__], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    kind, message, version = json.loads(result.stdout)
    if kind == "ImportError" and "undefined symbol" in message:
        pytest.skip(
            f"the dynamic loader refuses this {sys.version_info.major}.{sys.version_info.minor} build under "
            f"Python {version.split()[0]} before the version gate runs: {message}"
        )
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert kind == "ImportError"
    assert message == (
        f"Python version mismatch: module was compiled for Python {built}, "
        f"but the interpreter version is incompatible: {version}."
    )


# -- sub-interpreters ------------------------------------------------------

SUBINTERPRETER_PROBE = r"""
import importlib, json, sys
how, order, folder, out, name = sys.argv[1:]
code = f'''
import importlib, sys
sys.path.insert(0, {folder!r})
try:
    module = importlib.import_module({name!r})
    outcome = "imported: " + module.__version__
except ImportError as exc:
    outcome = "ImportError: " + str(exc)
with open({out!r}, "w") as f:
    f.write(outcome)
'''
sys.path.insert(0, folder)
if order == "main-first":
    importlib.import_module(name)
if how == "_testcapi":
    import _testcapi
    _testcapi.run_in_subinterp(code)
else:
    interpreters = __import__(how)
    interp = interpreters.create()
    interpreters.run_string(interp, code)
    interpreters.destroy(interp)
module = importlib.import_module(name)
colors = len(module.PalF().colors()) if name == "duziv" else 0
with open(out) as f:
    print(json.dumps([f.read(), module.__version__, colors]))
"""

# The module and the door share one entry gate, so both refuse alike.
MODULES = ["duziv", "_duziv_tools"]


def interpreter_api(name: str):
    has_it = importlib.util.find_spec(name) is not None
    return pytest.param(name, id=name, marks=pytest.mark.skipif(not has_it, reason=f"this Python has no {name}"))


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("order", ["sub-first", "main-first"])
@pytest.mark.parametrize(
    "how",
    [
        # 3.9 to 3.12, and 3.13 under its new name; from 3.12 on they make
        # isolated interpreters, which enforce what a module declares.
        interpreter_api("_xxsubinterpreters"),
        interpreter_api("_interpreters"),
        # Py_NewInterpreter: the legacy kind, sharing the main interpreter's lock.
        interpreter_api("_testcapi"),
    ],
)
def test_import_in_a_sub_interpreter(how, order, name, tmp_path):
    out = tmp_path / "outcome.txt"
    folder = os.path.dirname(duziv.__file__)
    try:
        result = subprocess.run(
            [sys.executable, "-I", "-c", SUBINTERPRETER_PROBE, how, order, folder, str(out), name],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"importing {name} in a sub-interpreter through {how} hung")
    assert result.returncode == 0, result.stderr
    outcome, version, colors = json.loads(result.stdout)
    # The main interpreter imports and uses the module all the same.
    assert (version, colors) == (duziv.__version__, 0)
    if how == "_testcapi" and sys.version_info >= (3, 12):
        # From 3.12 on the interpreter checks the module's declaration itself,
        # and only for isolated interpreters; a legacy one takes the module.
        assert outcome == f"imported: {duziv.__version__}"
    else:
        assert outcome == f"ImportError: module {name} does not support loading in subinterpreters"
