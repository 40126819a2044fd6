class Result:
    """What process() returns; every landmark field is None (nothing found)."""

    def __init__(self, fields):
        for name in fields:
            setattr(self, name, None)


class Solution:
    """Takes the real solution's keyword options and detects nothing."""

    _fields = ()

    def __init__(self, **options):
        self.options = options

    def process(self, image):
        if image is None:
            raise TypeError("process() needs an image")
        return Result(self._fields)
