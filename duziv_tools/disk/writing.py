"""Every file ``oxa`` writes goes through here, so none is ever half written,
none replaces something that is not a file, and none lands on an input.

The native library's streaming writer does the writing, under the rule of
every file the library writes: a regular (or absent) target is written as a
new file beside it, given the old file's mode, owner and group, flushed,
renamed over the target and the folder flushed; a symlink is followed and
what it points to is replaced. A file with several hard links, a FIFO or a
device, a folder that takes no new file, or an owner this process cannot
give a new file is written in place instead. The output goes to an unnamed
scratch file as it is made, so no output is held whole in memory. An
interrupted or failed write leaves the old file as it was (SIGINT and
SIGTERM included, see ``terminate_on_sigterm``).
"""
from __future__ import annotations

import io
import os
import re
import signal
import stat
import sys
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

import _duziv_tools

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Whether a replacing write flushes the new file and the folder to the disk.
# Flushing makes the result outlast a crash of the machine; without it a
# write is still whole or absent whatever happens to the process. Batch
# workers turn it off: one flush per picture costs several times the
# picture; the batch's parent flushes each output folder's file system once
# before it writes the manifests that --resume trusts.
DURABLE = True

# Writers open and not yet committed or aborted, for the last-chance cleanup
# when a signal ends the process between two statements.
_pending: Set[Any] = set()


def os_reason(error: OSError) -> str:
    """'<file>: <strerror>' for an OS error, without Python's decorations."""
    text = error.strerror or str(error)
    if error.filename is not None:
        return f"{shown(error.filename)}: {text}"
    return text


_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def shown(value: object) -> str:
    """``value`` as text safe for a terminal: control characters (C0, DEL, C1,
    line and paragraph separators) escaped, bytes that are not UTF-8 shown as
    ``\\xNN``. Any path a user gave comes out readable and on one line."""
    if isinstance(value, (bytes, os.PathLike)):
        text = os.fsdecode(value)
    else:
        text = str(value)
    out: List[str] = []
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:  # a byte os.fsdecode could not decode
            out.append(f"\\x{code - 0xDC00:02x}")
        elif ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif code < 0x20 or 0x7F <= code < 0xA0:
            out.append(f"\\x{code:02x}")
        elif code in (0x2028, 0x2029) or 0xD800 <= code <= 0xDFFF:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    return "".join(out)


def module_path(path: PathLike) -> bytes:
    """The path as the module is given it: bytes, so any name the file system
    holds works, and a bare name as ``./name``, so its own folder counts in
    the palette search (the module searches nothing for a bare name)."""
    raw = os.fsencode(path)
    if raw and not os.path.dirname(raw):
        return b"./" + raw
    return raw


# Names that reach an already open descriptor: a rename there would replace
# the link in /proc or /dev, never reach the file behind it.
_THROUGH = re.compile(rb"^/(dev/std(in|out|err)|dev/fd/|proc/[^/]+/fd/)")


class _Stream(io.RawIOBase):
    """A writable file object over a native writer, for writers that want one."""

    def __init__(self, writer: Any) -> None:
        super().__init__()
        self._writer = writer

    def writable(self) -> bool:
        return True

    def write(self, chunk: Any) -> int:
        view = memoryview(chunk).cast("B")
        if not self._writer.closed:  # after a failure, what is left goes nowhere
            self._writer.write(view)
        return len(view)

    def tell(self) -> int:
        return int(self._writer.size)


def write_atomic(path: PathLike, write: Callable[[BinaryIO], object]) -> None:
    """Write ``path`` with ``write(file)``, a chunk at a time through the
    native writer: whole or absent, or in place where the rule above says."""
    target = os.fsencode(path)
    try:
        writer = _duziv_tools.Writer(target, durable=DURABLE)
    except OSError as e:
        raise OSError(e.errno, e.strerror, os.fsdecode(target)) from None
    _pending.add(writer)
    f = io.BufferedWriter(_Stream(writer), 1 << 16)
    try:
        write(f)
        f.flush()
        writer.commit()
        f.close()
    except BaseException as e:
        writer.abort()
        f.close()
        if isinstance(e, OSError) and e.errno is not None:
            raise OSError(e.errno, e.strerror, os.fsdecode(target)) from None
        raise
    finally:
        _pending.discard(writer)


def write_bytes(path: PathLike, data: bytes) -> None:
    write_atomic(path, lambda f: f.write(data))


def remove_pending() -> None:
    """Abort every write not yet committed (a signal arrived): no scratch
    file stays, and each target keeps its old contents."""
    for writer in list(_pending):
        writer.abort()
        _pending.discard(writer)


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so the same cleanup runs."""


def _on_sigterm(signum: int, frame: Any) -> None:
    raise Terminated()


def terminate_on_sigterm() -> None:
    """SIGTERM unwinds like SIGINT: every ``finally`` runs, no temporary file
    is left behind."""
    signal.signal(signal.SIGTERM, _on_sigterm)


def keep_interrupts() -> None:
    """Ctrl-C and SIGTERM are not reported from a callback.

    An interrupt that lands in a callback the interpreter cannot raise from (a
    weak reference's, a finaliser, as imports run them) is dropped by the
    interpreter, which prints it with a traceback. The batch's parent ends its
    workers itself and a second Ctrl-C reaches the parent anyway, so only the
    report goes: the user asked to stop and is not shown a fault."""
    previous = sys.unraisablehook
    if getattr(previous, "keeps_interrupts", False):
        return

    def hook(unraisable: Any) -> None:
        if not isinstance(unraisable.exc_value, KeyboardInterrupt):
            previous(unraisable)

    setattr(hook, "keeps_interrupts", True)
    sys.unraisablehook = hook


# ------------------------------------------------------------ collisions


Identity = Tuple[Any, ...]


def identity(path: PathLike, real: Optional[Dict[bytes, bytes]] = None) -> Identity:
    """What a path names: (device, inode) through links for something that
    exists; the real parent folder plus the name for something that does not.
    ``real`` keeps folders already resolved."""
    raw = os.fsencode(path)
    try:
        st = os.stat(raw)
    except OSError:
        folder, name = os.path.split(os.path.abspath(raw))
        if real is None:
            return ("name", os.path.realpath(folder), name)
        if folder not in real:
            real[folder] = os.path.realpath(folder)
        return ("name", real[folder], name)
    return ("inode", st.st_dev, st.st_ino)


class Collision(Exception):
    """An output would land on an input or on another output: the whole run
    is refused before anything is written (exit status 2)."""


@dataclass
class Claim:
    path: PathLike  # shown only in a refusal
    kind: str  # "animation", "palette", "picture", "page", "image", "manifest"
    read_whole: bool = False
    # Within a kind, the file format (a palette's "gpl" or "pal"); None where
    # a kind has one format. Converting a .pal into GPL text over itself (a
    # hard link under another name, say) would leave a file its users cannot read.
    format: Optional[str] = None


class Claims:
    """The inputs and outputs of one run, so no output lands on an input of
    another kind or format, or on another output. An output of the same kind
    and format over an input read whole first is allowed: that is an edit in
    place. Outputs that reach standard output send the run's status lines to
    standard error (see ``status``)."""

    def __init__(self) -> None:
        self.inputs: Dict[Identity, Claim] = {}
        self.outputs: Dict[Identity, Claim] = {}
        self.folders: Dict[bytes, bytes] = {}

    def read(self, path: PathLike, kind: str, whole: bool = False, fmt: Optional[str] = None) -> None:
        self.inputs.setdefault(identity(path), Claim(path, kind, whole, fmt))

    def write(self, path: PathLike, kind: str, fmt: Optional[str] = None) -> Optional[str]:
        """Claim ``path`` as an output; the refusal when it is not free."""
        key = identity(path, self.folders)
        other = self.outputs.get(key)
        if other is not None:
            return f"{shown(path)}: would be written twice in one run (also as {shown(other.path)})"
        source = self.inputs.get(key)
        if source is not None and not (source.kind == kind and source.read_whole and source.format == fmt):
            what = kind if source.kind != kind or source.format == fmt else f"{kind} as {fmt}"
            return f"{shown(path)}: is the input {shown(source.path)}; writing the {what} there would destroy it"
        self.outputs[key] = Claim(path, kind, format=fmt)
        if reaches_stdout(path):
            status_to_stderr()
        return None

    def write_all(self, paths: Iterable[Tuple[PathLike, str]], fmt: Optional[str] = None) -> None:
        """Claim every output; Collision at the first that is not free."""
        for path, kind in paths:
            refusal = self.write(path, kind, fmt)
            if refusal is not None:
                raise Collision(refusal)


def is_regular(path: PathLike) -> Optional[str]:
    """None for a regular file (through links), else why it is not one."""
    try:
        st = os.stat(os.fsencode(path))
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISDIR(st.st_mode):
        return "is a directory"
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    return None


# ------------------------------------------------------------ status lines

# Where status lines go: standard output, unless an output of this run is a
# stream or standard output itself, whose bytes they would mix with.
_status_stream: List[Any] = []


def reaches_stdout(path: PathLike) -> bool:
    """True when writing ``path`` may put bytes on standard output or on a
    stream: a name under /dev/std*, /dev/fd/ or /proc/*/fd/, anything that
    exists and is not a regular file or folder, or the very file (device and
    inode) standard output is."""
    raw = os.fsencode(path)
    if _THROUGH.match(os.path.abspath(raw)):
        return True
    try:
        st = os.stat(raw)
    except OSError:
        return False
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
        return True
    try:
        out = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return False
    return (out.st_dev, out.st_ino) == (st.st_dev, st.st_ino)


def status_to_stderr() -> None:
    _status_stream[:] = [sys.stderr]


def reset_status() -> None:
    _status_stream.clear()


def status(line: str) -> None:
    """One status line of the run ("wrote ..."), on standard output unless
    an output reaches it."""
    print(line, file=_status_stream[0] if _status_stream else sys.stdout)
