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
from typing import Any, BinaryIO, Callable, Set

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
