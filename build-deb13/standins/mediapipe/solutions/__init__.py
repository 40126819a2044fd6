"""The landmark solutions: hands and pose, and the drawing helpers."""

from . import drawing_styles, drawing_utils, hands, pose  # noqa: F401
