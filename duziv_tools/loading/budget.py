"""One memory budget for every ``oxa`` command (``--max-memory``).

A command works out what it will hold at once (the module's rendered frames,
the copies the module hands out, every picture and array a writer keeps)
and charges it here before allocating any of it. A job above the budget is
refused in one line, before anything is written: kilobyte files declare
gigabyte pictures, and being killed halfway helps nobody.

Needs only the standard library.
"""
from __future__ import annotations

import argparse
import math
import re
from contextlib import contextmanager
from typing import Iterator
from duziv_tools.failure import Failure

MIB = 1 << 20
DEFAULT_TEXT = "1G"
UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}

# Bytes each kind of buffer costs per pixel.
RGBA = 4
# A load that renders: the library's rendered frames, which pictures are
# drawn over without a copy, and as much again of margin (the figures of the
# writers were measured with it).
LOADED = 2 * RGBA


class Budget:
    """The bytes one job may hold at once, and the text the user gave for it."""

    def __init__(self, limit: int, text: str) -> None:
        self.limit = limit
        self.text = text
        self.held = 0  # bytes the job holds while a step charges its own

    def refusal(self, need: int) -> str:
        return f"needs about {math.ceil(need / MIB)} MiB, above --max-memory {self.text}"

    def charge(self, need: int) -> None:
        """Failure (the job's one-line refusal) when ``need`` bytes are more
        than the budget."""
        need += self.held
        if need > self.limit:
            raise Failure(self.refusal(need))


def parse_size(text: str) -> int:
    """``SIZE``: bytes, or a whole number of K, M or G (powers of 1024)."""
    match = re.fullmatch(r"\s*(\d+)\s*([KMG]?)(i?B)?\s*", text, re.IGNORECASE)
    if match is None or (match.group(3) and not match.group(2)):
        raise ValueError(text)
    return int(match.group(1)) * UNITS[match.group(2).upper()]


def size_option(text: str) -> Budget:
    """An argparse type for ``--max-memory``."""
    try:
        limit = parse_size(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a size is a number of bytes with K, M or G after it, not {text!r}") from None
    if limit < 1:
        raise argparse.ArgumentTypeError(f"{text} is not above 0 bytes")
    return Budget(limit, text.strip())


def default() -> Budget:
    return Budget(parse_size(DEFAULT_TEXT), DEFAULT_TEXT)


# The budget of the command running now; the command line sets it from
# --max-memory before it runs a command.
CURRENT = default()


def charge(need: int) -> None:
    """Charge ``need`` bytes, held at once by one job, to the current budget."""
    CURRENT.charge(need)


@contextmanager
def holding(held: int) -> Iterator[None]:
    """Within, every charge counts ``held`` bytes more: what the job keeps
    while a step that charges its own working memory runs."""
    CURRENT.held += held
    try:
        yield
    finally:
        CURRENT.held -= held


@contextmanager
def using(budget: Budget) -> Iterator[Budget]:
    global CURRENT
    before, CURRENT = CURRENT, budget
    try:
        yield budget
    finally:
        CURRENT = before


def add_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-memory", type=size_option, default=None, metavar="SIZE",
        help=f"refuse a job that would hold more than this much memory at once, before it allocates it "
        f"(bytes, or with K, M or G; default: {DEFAULT_TEXT})",
    )
