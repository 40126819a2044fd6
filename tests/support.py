"""Helpers for any test, in the test process or in a child interpreter
(the standard library only)."""


def outcome(call, /, *args, **kwargs):
    """What a call gives, to compare with what another gives: ("ok", its
    value), or the type name and the text of what it raised."""
    try:
        return "ok", call(*args, **kwargs)
    except BaseException as e:  # an interrupt is an outcome too
        return type(e).__name__, str(e)
