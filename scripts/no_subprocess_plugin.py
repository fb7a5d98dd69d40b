"""Pytest plugin for an emulated interpreter that cannot start another one.

Without binfmt_misc the kernel cannot run an arm64 program, so a test that
starts `sys.executable` would fail for the machine's sake, not the module's.
Such a test is skipped, naming the reason, at the moment it tries.
"""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

_popen_init = subprocess.Popen.__init__


def _names_interpreter(args: object) -> bool:
    first = args if isinstance(args, (str, bytes, os.PathLike)) else next(iter(args), None)  # type: ignore[call-overload]
    if first is None:
        return False
    first = os.fsdecode(first)
    return first == sys.executable or os.path.basename(first).startswith("python")


def _refusing_init(self, args, *rest, **kwargs):  # type: ignore[no-untyped-def]
    if _names_interpreter(args):
        pytest.skip("starts another interpreter, which this emulation cannot run")
    _popen_init(self, args, *rest, **kwargs)


subprocess.Popen.__init__ = _refusing_init  # type: ignore[method-assign]
