"""Hands the CMake build to pip: builds build/ (configuring it only when it
has never been configured) and puts its modules into the wheel as they are.
The stand-ins the build chose (those whose real library this machine lacks:
none on the robot) go along as in the Debian package control-standins: in a
folder off the path, found only for names nothing on the path provides."""
import glob
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
SETUPTOOLS_DIR = os.path.join(BUILD, "setuptools")


def clear(folder):
    """Removes folder, or stops saying which file stood in the way and why."""
    def fail(func, path, exc):
        err = exc if isinstance(exc, BaseException) else exc[1]
        sys.exit("cannot clear %s: %s\n(files left by another user, such as root, are removed with: "
                 "sudo rm -rf %s)" % (folder, err, BUILD))
    if os.path.lexists(folder):
        shutil.rmtree(folder, onerror=fail)


class CMakeModules(build_ext):
    def run(self):
        if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", HERE, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DPython_EXECUTABLE=" + sys._base_executable])
        subprocess.check_call(["cmake", "--build", BUILD, "-j%d" % (os.cpu_count() or 1)])
        built = os.path.join(BUILD, "python", "control")
        ext = sysconfig.get_config_var("EXT_SUFFIX")
        modules = glob.glob(os.path.join(built, "*" + ext))
        if not modules:
            sys.exit("build/ holds no modules for this interpreter (%s): remove build/ and retry" % ext)
        clear(self.build_lib)  # nothing of an earlier run
        dest = os.path.join(self.build_lib, "control")
        os.makedirs(dest)
        for f in modules + [os.path.join(built, "__init__.py")]:
            shutil.copy(f, dest)
        standins = os.path.join(BUILD, "standins")
        folder = os.path.join(self.build_lib, "control_standins")
        if os.path.isdir(standins) and os.listdir(standins):
            shutil.copytree(standins, folder, ignore=shutil.ignore_patterns("__pycache__"))
            # A file of its own, so that pip uninstall takes the folder too.
            with open(os.path.join(folder, "README"), "w") as f:
                f.write("Stand-ins of control, found through _control_standins.py only\n"
                        "for names that nothing on sys.path provides.\n")
            shutil.copy(os.path.join(HERE, "standins", "_control_standins.py"), self.build_lib)
            with open(os.path.join(self.build_lib, "control-standins.pth"), "w") as f:
                f.write("import _control_standins\n")


class WithModules(Distribution):
    def has_ext_modules(self):
        return True  # a wheel for this interpreter and platform


os.makedirs(SETUPTOOLS_DIR, exist_ok=True)
setup(
    cmdclass={"build_ext": CMakeModules},
    distclass=WithModules,
    packages=[],
    options={"build": {"build_base": SETUPTOOLS_DIR}, "egg_info": {"egg_base": SETUPTOOLS_DIR}},
)
