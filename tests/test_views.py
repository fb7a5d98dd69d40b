"""Views of frames, rows and runs after their animation is reloaded or its
OxaF released: every access refuses with ReferenceError instead of touching
storage that no longer holds the element, and fresh views are new objects."""
from __future__ import annotations

import gc
import os
import signal
import subprocess
import sys
import time
import weakref
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes

PROPS = {
    "frame": ["frame_size", "height", "is_shadow", "width", "y_offset", "x_offset", "unk1", "unk2", "pixel_sets"],
    "row": ["block_count", "blocks"],
    "run": ["offset", "color_count", "colors"],
}
SETTABLE = {
    "frame": PROPS["frame"][:-1],
    "row": ["block_count"],
    "run": ["offset", "color_count"],
}
STALE = r"reloaded or released"


def frames(n: int, base: int = 0) -> list[Frame]:
    return [
        Frame(width=5, x_offset=base + i, rows=[[Run(0, [1])], [Run(0, [base + i, 5]), Run(1, [2, base + i])]])
        for i in range(n)
    ]


def views(d) -> dict:
    fr = d.frames[1]
    row = fr.pixel_sets[1]
    return {"frame": fr, "row": row, "run": row.blocks[1]}


def read(kind: str, v):
    """One value that tells the views of different loads apart."""
    return {"frame": lambda: v.x_offset, "row": lambda: v.blocks[0].colors, "run": lambda: v.colors}[kind]()


@pytest.fixture
def files(project):
    root, write = project
    return {
        "first": write("first.oxa", oxa_bytes(frames(2))),
        "same": write("same.oxa", oxa_bytes(frames(2, base=50))),
        "more": write("more.oxa", oxa_bytes(frames(40, base=50))),
        "fewer": write("fewer.oxa", oxa_bytes(frames(2, base=50)[:1] + frames(1, base=51))),
    }


def assert_stale(kind: str, v) -> None:
    for name in PROPS[kind]:
        with pytest.raises(ReferenceError, match=STALE):
            getattr(v, name)
    for name in SETTABLE[kind]:
        with pytest.raises(ReferenceError, match=STALE):
            setattr(v, name, 1)


CLASS = {"frame": duziv.OxaFrame, "row": duziv.OxaPixelSet, "run": duziv.OxaPixelBlock}


@pytest.mark.parametrize("kind", ["frame", "row", "run"])
def test_getters_read_their_own_class_only(files, kind):
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    v = views(d)[kind]
    other = views(d)["run" if kind == "frame" else "frame"]
    for name in PROPS[kind]:
        getter = getattr(CLASS[kind], name).fget
        assert getter(v) == getattr(v, name)
        for wrong in (other, None, 3):
            with pytest.raises(TypeError, match=rf"(?s)incompatible function arguments.*self: duziv\.{CLASS[kind].__name__}"):
                getter(wrong)
    # A view read through its getter is the same live object as by attribute.
    if kind != "run":
        child = "pixel_sets" if kind == "frame" else "blocks"
        assert getattr(CLASS[kind], child).fget(v)[0] is getattr(v, child)[0]
    f.load(str(files["same"]))
    for name in PROPS[kind]:
        with pytest.raises(ReferenceError, match=STALE):
            getattr(CLASS[kind], name).fget(v)


@pytest.mark.parametrize("kind", ["frame", "row", "run"])
@pytest.mark.parametrize("reload", ["same", "more", "fewer"])
def test_reload_retires_views(files, kind, reload):
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    old = views(d)[kind]
    assert read(kind, old) == {"frame": 1, "row": [1, 5], "run": [2, 1]}[kind]

    f.load(str(files[reload]))
    assert_stale(kind, old)

    # A fresh view works, shows the new file, and is a new object even when
    # the new element sits where the old one was (same frame count).
    new = views(d)[kind]
    assert new is not old
    assert read(kind, new) == {"frame": 51, "row": [51, 5], "run": [2, 51]}[kind]
    assert_stale(kind, old)


@pytest.mark.parametrize("keep_data", [True, False], ids=["data-kept", "only-views-kept"])
def test_releasing_the_oxaf_retires_views(files, keep_data):
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    held = views(d)
    if not keep_data:
        del d
    del f
    gc.collect()
    for kind, v in held.items():
        assert_stale(kind, v)
    if keep_data:
        assert d.frames == []


def test_collected_cycle_retires_views(files):
    class Doc:
        pass

    doc = Doc()
    doc.me = doc
    doc.oxa = duziv.OxaF()
    d = doc.oxa.load(str(files["first"]))
    held = views(d)
    del doc
    gc.collect()
    for kind, v in held.items():
        assert_stale(kind, v)
    assert d.frames == []


# Leaves a view list and the only reference to its OxaF to interpreter
# shutdown, where a __del__ releases the OxaF and then reads the last view.
SHUTDOWN_CHILD = """
import sys, duziv
class Late:
    def __init__(self, box, views):
        self.box, self.views = box, views
    def __del__(self):
        self.box.clear()
        try:
            self.views[-1].width
            sys.stdout.write("read\\n")
        except ReferenceError:
            sys.stdout.write("retired\\n")
        sys.stdout.flush()
f = duziv.OxaF()
late = Late([f], f.load(sys.argv[1]).frames)
del f
"""


def test_views_are_retired_during_interpreter_shutdown(project):
    """Shutdown frees an OxaF after the interpreter says it is no longer
    initialised; views a late __del__ still holds refuse all the same (the
    frame table is large enough that its freed pages are unmapped)."""
    root, write = project
    path = write("many.oxa", oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])] * 4000))
    proc = subprocess.run([sys.executable, "-c", SHUTDOWN_CHILD, str(path)], capture_output=True, text=True,
                          cwd=root, env=child_env(), timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "retired\n"), proc.stderr[-2000:]


@pytest.mark.parametrize("attempt", ["missing-file", "refused-count"])
def test_load_that_changes_no_frames_retires_nothing(files, project, attempt):
    root, write = project
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    held = views(d)
    if attempt == "missing-file":
        assert f.load(str(root / "missing.oxa")) is None
    else:
        with pytest.raises(MemoryError):
            f.load(str(write("hostile.oxa", oxa_bytes([], stored_count=1_000_000))))

    again = views(d)
    for kind, v in held.items():
        assert again[kind] is v
        assert read(kind, v) == {"frame": 1, "row": [1, 5], "run": [2, 1]}[kind]
        v_name = SETTABLE[kind][0]
        setattr(v, v_name, 3)
        assert getattr(views(d)[kind], v_name) == 3


def test_live_view_fetched_again_is_the_same_object(files):
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    held = views(d)
    assert views(d) == held
    assert all(views(f.data())[k] is v for k, v in held.items())


def test_reload_leaves_other_animations_alone(files):
    a, b = duziv.OxaF(), duziv.OxaF()
    da = a.load(str(files["first"]))
    db = b.load(str(files["first"]))
    held = views(da)
    b.load(str(files["more"]))
    del b
    gc.collect()
    assert views(da) == held
    assert read("frame", held["frame"]) == 1
    assert db.frames == []


@pytest.mark.parametrize("how", ["reload", "new-oxaf"])
def test_many_cycles_never_hand_back_a_stale_view(files, how):
    cycles = 2000 if how == "reload" else 500
    f = duziv.OxaF()
    stale = []
    stale_ids = set()
    for i in range(cycles):
        if how == "new-oxaf":
            f = duziv.OxaF()
        d = f.load(str(files["first" if i % 2 else "same"]))
        fresh = views(d)
        for v in fresh.values():
            # Stale views are kept alive, so their ids cannot be reused.
            assert id(v) not in stale_ids
        assert read("frame", fresh["frame"]) == (1 if i % 2 else 51)
        stale.extend(fresh.items())
        stale_ids.update(id(v) for v in fresh.values())
    f.load(str(files["same"]))
    del f, d, fresh
    gc.collect()
    for kind, v in stale:
        with pytest.raises(ReferenceError, match=STALE):
            getattr(v, PROPS[kind][0])
    del stale, v
    gc.collect()


@pytest.mark.parametrize("kind", ["frame", "row", "run"])
@pytest.mark.parametrize("end", ["reload", "release"])
def test_a_view_kept_alone_is_retired(files, kind, end):
    """The lists and the views above it are gone; the one view kept still
    learns that its frames were rebuilt or cleared."""
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    kept = views(d)[kind]
    gc.collect()
    if end == "reload":
        f.load(str(files["same"]))
    else:
        del f, d
        gc.collect()
    assert_stale(kind, kept)


@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_walks_leave_the_collector_as_they_found_it(files, enabled):
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        for fr in d.frames:
            for row in fr.pixel_sets:
                for run in row.blocks:
                    run.colors
            assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


# A setter whose value's __index__ reloads the animation or drops the last
# reference to its OxaF. The element is looked up only once the value is
# converted, so the setter refuses; taken before, it would write into the
# fresh load or into freed memory.
SETTER_CHILD = """
import sys, duziv
from conftest import frame_fields
kind, name, action, first, second = sys.argv[1:]
box = [duziv.OxaF()]
d = box[0].load(first)
view = {"frame": lambda fr: fr, "row": lambda fr: fr.pixel_sets[1],
        "run": lambda fr: fr.pixel_sets[1].blocks[1]}[kind](d.frames[1])
class Value:
    def __index__(self):
        if action == "reload":
            box[0].load(second)
        else:
            box.clear()
        return 77
try:
    setattr(view, name, Value())
    print("written")
except ReferenceError:
    print("refused")
if action == "reload":
    clean = duziv.OxaF()
    want = [frame_fields(fr) for fr in clean.load(second).frames]
    print("fresh load intact" if [frame_fields(fr) for fr in d.frames] == want else "fresh load changed")
else:
    print("frames emptied" if d.frames == [] else "frames kept")
"""


@pytest.mark.parametrize("action", ["reload", "drop-oxaf"])
@pytest.mark.parametrize("kind,name", [(k, n) for k, names in SETTABLE.items() for n in names],
                         ids=lambda v: v)
def test_setter_whose_value_reloads_or_drops_the_animation(files, kind, name, action):
    root = files["first"].parent
    proc = subprocess.run([sys.executable, "-c", SETTER_CHILD, kind, name, action,
                           str(files["first"]), str(files["same"])],
                          capture_output=True, text=True, cwd=root,
                          env=child_env(Path(__file__).parent), timeout=60)
    after = "fresh load intact" if action == "reload" else "frames emptied"
    assert (proc.returncode, proc.stdout.split("\n")) == (0, ["refused", after, ""]), proc.stderr[-2000:]


def every_view(d) -> list:
    """Every frame, row and run view, through every list that makes them."""
    out = []
    for fr in d.frames:
        out.append(("frame", fr))
        for row in fr.pixel_sets:
            out.append(("row", row))
            out += [("run", run) for run in row.blocks]
    return out


@pytest.fixture
def tall(project):
    """An animation with more views than an OxaF keeps alive."""
    root, write = project
    frames = [Frame(width=3, rows=[[Run(0, [1, 2]), Run(1, [3])]] * 250) for _ in range(60)]
    return write("tall.oxa", oxa_bytes(frames))


def test_no_view_escapes_retirement(tall):
    """More views than an OxaF keeps alive, taken through the OxaData, the
    OxaF's data() and each list a view makes: after a reload every one refuses."""
    path = tall
    f = duziv.OxaF()
    d = f.load(str(path))
    held = every_view(d) + every_view(f.data())
    assert len(held) > 2 * 16384
    f.load(str(path))
    for kind, v in held:
        with pytest.raises(ReferenceError, match=STALE):
            getattr(v, PROPS[kind][0])


def test_views_past_those_kept_alive_stay_one_object_each(tall):
    """Views the caller holds beyond the OxaF's own are found again, not made
    twice; views that die while others are made (a weak reference's callback
    takes lists) leave the rest intact."""
    f = duziv.OxaF()
    d = f.load(str(tall))
    held = every_view(d)
    assert len(held) > 2 * 16384
    assert all(a is b for (_, a), (_, b) in zip(held, every_view(d)))

    taken = []
    probes = [(i, kind, weakref.ref(v, lambda _: taken.append(d.frames[-1].pixel_sets[-1].blocks[-1].offset)))
              for i, (kind, v) in enumerate(held) if i % 7 == 0]
    del held
    gc.collect()
    alive = [(i, kind, p()) for i, kind, p in probes if p() is not None]
    dead = len(probes) - len(alive)
    assert dead > len(probes) // 2  # those past the ones the OxaF keeps
    assert taken == [1] * dead
    now = every_view(d)
    assert all(now[i][1] is v for i, _, v in alive)
    f.load(str(tall))
    for _, kind, v in alive:
        with pytest.raises(ReferenceError, match=STALE):
            getattr(v, PROPS[kind][0])


def test_views_kept_alive_are_the_oxafs_only_and_die_with_it(files):
    """Views the OxaF keeps for the next access are the same objects while it
    lives, die with a reload or with the OxaF, and keep nothing alive after."""
    f = duziv.OxaF()
    d = f.load(str(files["first"]))
    probe = weakref.ref(d.frames[1].pixel_sets[1].blocks[0])
    assert probe() is not None  # kept by the OxaF, not by us
    assert d.frames[1] is d.frames[1]
    f.load(str(files["first"]))
    gc.collect()
    assert probe() is None

    d.frames[0].pixel_sets[0]
    frame_probe = weakref.ref(d.frames[0])
    data_probe = weakref.ref(d)
    run = d.frames[1].pixel_sets[1].blocks[1]
    del f, d
    gc.collect()
    assert frame_probe() is None
    assert data_probe() is not None  # the run we hold keeps its row, frame and OxaData
    with pytest.raises(ReferenceError, match=STALE):
        run.colors
    del run
    gc.collect()
    assert data_probe() is None


# Loads argv[2] into an OxaF, then loads the FIFO argv[1]; a SIGUSR1 handler,
# run while that load waits on the pipe, takes views of the last frame, whose
# records the load has not replaced yet. Prints how each view then answers.
HANDLER_VIEWS_CHILD = """
import signal, sys
import duziv
f = duziv.OxaF()
d = f.load(sys.argv[2])
taken = []
signal.signal(signal.SIGUSR1, lambda *_: taken.extend(
    [d.frames[-1], d.frames[-1].pixel_sets[0], d.frames[-1].pixel_sets[0].blocks[0]]))
print("ready", flush=True)
f.load(sys.argv[1])
answers = []
for view, name in zip(taken, ["width", "blocks", "colors"]):
    try:
        getattr(view, name)
        answers.append("read")
    except ReferenceError:
        answers.append("retired")
print(" ".join(answers) if taken else "no handler", flush=True)
"""


def test_views_a_signal_handler_takes_during_a_load_retire_when_it_ends(project):
    """They point at records the load goes on to replace."""
    root, write = project
    frames = [Frame(width=2, rows=[[Run(0, [1, 2])]] * 40) for _ in range(3)]
    whole = oxa_bytes(frames)
    good = write("good.oxa", whole)
    pipe = root / "pipe.oxa"
    os.mkfifo(pipe)
    proc = subprocess.Popen([sys.executable, "-c", HANDLER_VIEWS_CHILD, str(pipe), str(good)], cwd=root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert proc.stdout and proc.stdout.readline() == "ready\n"
        writer = os.open(pipe, os.O_WRONLY)
        try:
            os.write(writer, whole[:len(whole) // 2])  # the load now waits inside the second frame
            time.sleep(0.3)
            os.kill(proc.pid, signal.SIGUSR1)
            time.sleep(0.3)
            os.write(writer, whole[len(whole) // 2:])
        finally:
            os.close(writer)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out) == (0, "retired retired retired\n"), err[-2000:]
