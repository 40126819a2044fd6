"""Leaks in the shared layer itself: argument binding, its errors, unpacking
and builtin lookups, succeeding and failing, a few thousand times through
the test-only probe module; the number of live objects, the interpreter's
allocated blocks and the reference counts of the arguments and results stay
flat. The modules' own calls are in test_leaks.py."""
import gc
import os
import sys
import warnings

from child_runner import BUILD

sys.path.insert(0, os.path.join(BUILD, "testext"))
import ctl_probe  # noqa: E402

ROUNDS = 2000


def measure():
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks()


def flat(call, args=(), rounds=ROUNDS):
    """Calls call(*args) `rounds` times (any exception is part of the call)
    and checks that nothing piles up."""

    def once():
        try:
            return call(*args)
        except Exception as e:  # failing calls are measured too
            return e

    for _ in range(rounds // 10):   # caches, interned names, first-use allocations
        once()
    # Small ints and texts are shared by the whole interpreter: only objects
    # of the call's own are counted.
    own = [a for a in args if not isinstance(a, (int, str, type(None)))]
    refs = [sys.getrefcount(a) for a in own]
    objects, blocks = measure()
    for _ in range(rounds):
        once()
    objects2, blocks2 = measure()
    assert [sys.getrefcount(a) for a in own] == refs
    # Less than one object or block left behind per ten calls: a leak of one
    # per call would show as `rounds`.
    assert objects2 - objects < rounds // 10, (objects, objects2)
    assert blocks2 - blocks < rounds // 10, (blocks, blocks2)
    result = once()
    if result is not None and not isinstance(result, (int, Exception)):
        before = sys.getrefcount(result)
        once()
        assert sys.getrefcount(result) == before


class Bad:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def core_cases():
    p = ctl_probe
    return [
        ("bind", p.posonly, (object(), [], {})),
        ("bind by keyword", lambda: p.posonly(1, 2, c=3, d=4), ()),
        ("unexpected keyword", lambda: p.posonly(1, 2, 3, bogus=1), ()),
        ("positional-only by keyword", lambda: p.posonly(a=1, b=2, c=3), ()),
        ("missing", p.posonly, ()),
        ("too many", p.posonly, (1, 2, 3, 4, 5)),
        ("method", p.Probe().method, (object(),)),
        ("unpack", p.unpack, ([1, 2],)),
        ("unpack fails", p.unpack, (None,)),
        ("builtins", p.builtins, ("abc",)),
        ("keyword compared", lambda: p.posonly(1, 2, **{"c\0": 1}), ()),
    ]


def test_no_leaks():
    for name, call, args in core_cases():
        try:
            # A warning the call gives would be kept by the test run.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                flat(call, args)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e)) from None
