"""Makes the installed stand-ins importable, but only under names that nothing
on sys.path provides: a finder placed after the interpreter's own, so a real
library, installed before or after the stand-ins, always wins.

Loaded by control-standins.pth beside it (the Debian package
control-standins, or pip's road off the robot)."""
import importlib.machinery
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# pip's road keeps the stand-ins beside this file; the Debian package in
# /usr/lib/control-standins.
FOLDERS = [os.path.join(HERE, "control_standins"),
           os.path.normpath(os.path.join(HERE, "..", "..", "control-standins"))]


class StandIns:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if path is not None:
            return None  # a submodule: its package's own __path__ finds it
        return importlib.machinery.PathFinder.find_spec(name, [f for f in FOLDERS if os.path.isdir(f)])


sys.meta_path.append(StandIns)
