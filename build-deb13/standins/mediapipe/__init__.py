"""Off-robot stand-in for the part of MediaPipe the package uses.

It has the hand and pose solutions with their usual entry points but finds
no landmarks itself: every result is empty. Tests that need landmarks put
their own solution objects into an instance's `hands` or `pose` field.
"""

from . import solutions  # noqa: F401
