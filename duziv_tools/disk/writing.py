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
SIGTERM included, see ``signals.terminate_on_sigterm``).
"""
from __future__ import annotations

import io
import os
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Set, Tuple

import _duziv_tools

from duziv_tools.disk.paths import PathLike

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

# Inside ``written_together``, the files written so far and not yet
# published: (the path they lead to, the writer). Each holds a few open
# descriptors, so no more than TOGETHER_AT_MOST wait at a time.
_together: "ContextVar[Optional[List[Tuple[str, Any]]]]" = ContextVar("_together", default=None)
TOGETHER_AT_MOST = 16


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
    native writer: whole or absent, or in place where the rule above says.
    Inside ``written_together`` the file appears when the block ends."""
    target = os.fsencode(path)
    waiting = _together.get()
    leads_to = ""
    if waiting is not None:
        leads_to = os.path.realpath(os.fsdecode(target))
        if any(key == leads_to for key, _ in waiting):
            # A second version of a waiting file: the first must be in place
            # before the second is opened, or the second would follow the old file.
            _publish(waiting)
    try:
        writer = _duziv_tools.Writer(target, durable=DURABLE)
    except OSError as e:
        raise OSError(e.errno, e.strerror, os.fsdecode(target)) from None
    _pending.add(writer)
    f = io.BufferedWriter(_Stream(writer), 1 << 16)
    try:
        write(f)
        f.flush()
        if waiting is None:
            writer.commit()
        else:
            writer.stage()
            if writer.staged:
                waiting.append((leads_to, writer))
        f.close()
    except BaseException as e:
        writer.abort()
        f.close()
        if isinstance(e, OSError) and e.errno is not None:
            raise OSError(e.errno, e.strerror, os.fsdecode(target)) from None
        raise
    finally:
        if not writer.staged:
            _pending.discard(writer)
    if waiting is not None and len(waiting) >= TOGETHER_AT_MOST:
        _publish(waiting)


@contextmanager
def written_together() -> Iterator[None]:
    """Files written in the block are published together at its end: each
    still whole or absent, also after a crash of the machine, but flushed to
    the disk in one go and each folder once, instead of once per file. A file
    appears when the block ends, also when it ends by an exception (what was
    written whole is kept, as when each file is published at once). Nested
    blocks publish with the outermost."""
    if _together.get() is not None:
        yield
        return
    waiting: List[Tuple[str, Any]] = []
    token = _together.set(waiting)
    try:
        yield
    except BaseException:
        _together.reset(token)
        try:
            _publish(waiting)
        except OSError:
            pass  # the block's own failure is the one reported
        raise
    _together.reset(token)
    _publish(waiting)


def _publish(waiting: List[Tuple[str, Any]]) -> None:
    writers = [writer for _, writer in waiting]
    waiting.clear()
    if not writers:
        return
    try:
        _duziv_tools.publish_together(writers, DURABLE)
    except OSError as e:
        name = os.fsdecode(e.filename) if e.filename is not None else None
        raise OSError(e.errno, e.strerror, name) from None
    finally:
        for writer in writers:
            _pending.discard(writer)


def write_bytes(path: PathLike, data: bytes) -> None:
    write_atomic(path, lambda f: f.write(data))


def remove_pending() -> None:
    """Abort every write not yet committed (a signal arrived): no scratch
    file stays, and each target keeps its old contents."""
    for writer in list(_pending):
        writer.abort()
        _pending.discard(writer)
