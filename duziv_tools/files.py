"""Every file ``oxa`` writes goes through here, so none is ever half written,
none replaces something that is not a file, and none lands on an input.

A regular (or absent) target is written under a hidden unique name beside it,
given the old file's mode and owner, synced and renamed over the target; a
symlink is followed and what it points to is replaced. Anything else (a
device, a FIFO, a file with several hard links, a name under ``/dev/std*``,
``/dev/fd/`` or ``/proc/*/fd/``) is written through in place: replacing it
would break what its other users see. Temporary files are removed on any
exception, SIGINT and SIGTERM included (see ``terminate_on_sigterm``).
"""
from __future__ import annotations

import os
import re
import secrets
import signal
import stat
import sys
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Whether a replacing write syncs the new file and the folder. Syncing makes
# the result outlast a crash of the machine; without it a write is still whole
# or absent whatever happens to the process. Batch workers turn it off: one
# sync per picture costs several times the picture, and their manifest checks
# every output's size and hash before --resume trusts it.
DURABLE = True

# Temporary names made and not yet renamed or removed, for the last-chance
# cleanup when a signal ends the process between two statements.
_pending: Set[bytes] = set()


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


def _writes_through(path: bytes) -> bool:
    """True when ``path`` must be written in place rather than replaced."""
    if _THROUGH.match(os.path.abspath(path)):
        return True
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return False
    return not stat.S_ISREG(st.st_mode) or st.st_nlink > 1


def _fsync_folder(folder: bytes) -> None:
    try:
        fd = os.open(folder or b".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _renamed_error(e: OSError, path: bytes) -> OSError:
    # Name the file the user asked for, not the temporary one.
    return OSError(e.errno, e.strerror, os.fsdecode(path))


def write_atomic(path: PathLike, write: Callable[[BinaryIO], object]) -> None:
    """Write ``path`` with ``write(file)``: whole or absent for a regular or
    absent target (mode, owner and symlinks kept), in place for anything else."""
    target = os.fsencode(path)
    if _writes_through(target):
        try:
            with open(target, "wb") as f:
                write(f)
        except OSError as e:
            raise _renamed_error(e, target) from None
        return
    # A link is followed and what it points to replaced; the folders on the
    # way may be links too, which a rename beside the name goes through.
    real = os.path.realpath(target) if os.path.islink(target) else target
    folder, name = os.path.split(real)
    try:
        old: Optional[os.stat_result] = os.stat(real)
    except FileNotFoundError:
        old = None
    tmp = os.path.join(folder, b"." + name + b"." + secrets.token_hex(4).encode() + b".tmp")
    _pending.add(tmp)
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
        try:
            if old is not None:
                os.fchmod(fd, stat.S_IMODE(old.st_mode))
                if (old.st_uid, old.st_gid) != (os.getuid(), os.getgid()):
                    try:
                        os.fchown(fd, old.st_uid, old.st_gid)
                    except PermissionError:
                        pass  # only root can give a file away; the mode still holds
            with os.fdopen(fd, "wb", closefd=False) as f:
                write(f)
                f.flush()
            if DURABLE:
                os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, real)
        _pending.discard(tmp)
        if DURABLE:
            _fsync_folder(folder)
    except BaseException as e:
        _remove(tmp)
        if isinstance(e, OSError) and e.errno is not None:
            raise _renamed_error(e, target) from None
        raise


def write_bytes(path: PathLike, data: bytes) -> None:
    write_atomic(path, lambda f: f.write(data))


def _remove(tmp: bytes) -> None:
    try:
        os.unlink(tmp)
    except OSError:
        pass
    _pending.discard(tmp)


def remove_pending() -> None:
    """Remove every temporary file not yet renamed (a signal arrived)."""
    for tmp in list(_pending):
        _remove(tmp)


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
