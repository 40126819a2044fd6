"""The package installed, not used from the build: the Debian packages
installed into a scratch root by dpkg itself and removed again, and pip's road
into a virtual environment. Every module imports from another folder with no
path pointing at the build."""
import glob
import os
import subprocess
import sys

import pytest

from child_runner import BUILD, ROOT

pytestmark = pytest.mark.skipif(
    BUILD != os.path.join(ROOT, "build"), reason="the packages are made from build/ alone")

MODULES = sorted(os.path.basename(p).split(".")[0]
                 for p in glob.glob(os.path.join(BUILD, "python", "control", "*.so")))
# Every module, then where the package and a stand-in came from.
IMPORT_ALL = (
    "import importlib, sys\n"
    "for m in %r:\n"
    "    importlib.import_module('control.' + m)\n"
    "import control, RPi.GPIO\n"
    "print(control.__file__)\n"
    "print(RPi.GPIO.__file__)\n" % (MODULES,))

# The finder of a control-standins installed on this machine (loaded at start
# by its .pth) would answer before the one under test: out of the way.
SET_ASIDE = (
    "import site, sys\n"
    "sys.meta_path[:] = [f for f in sys.meta_path if getattr(f, '__module__', None) != '_control_standins']\n"
    "sys.modules.pop('_control_standins', None)\n")


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONSAFEPATH", "PYTHONDONTWRITEBYTECODE")}
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def run(cmd, **kw):
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    assert res.returncode == 0, "%s failed:\n%s\n%s" % (cmd, res.stdout, res.stderr)
    return res


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("debs")
    res = run([os.path.join(ROOT, "scripts", "package.sh"), str(out)],
              env=dict(os.environ, CTL_PACKAGE_NO_BUILD="1"))
    main, standins = res.stdout.split()
    assert os.path.basename(main).startswith("control_") and main.endswith(".deb")
    return main, standins


def test_debian_packages_install_import_and_remove_without_a_trace(debs, tmp_path):
    main, standins = debs
    # apt would find every dependency among the packages this machine has
    # (--reinstall: where the packages are installed already, apt plans them too).
    sim = run(["apt-get", "install", "-s", "--reinstall", "--no-install-recommends", main, standins])
    assert sorted(l.split()[1] for l in sim.stdout.splitlines() if l.startswith("Inst ")) == \
        ["control", "control-standins"], sim.stdout

    root = tmp_path / "root"
    for d in ("info", "updates"):
        (root / "var/lib/dpkg" / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    dpkg = ["dpkg", "--root=%s" % root, "--force-script-chrootless", "--force-not-root", "--log=/dev/null"]
    # dpkg looks for ldconfig and start-stop-daemon on the PATH, which has no
    # /usr/sbin or /sbin for a user in a login shell.
    path = os.environ.get("PATH", "").split(os.pathsep)
    dpkg_env = dict(os.environ, PATH=os.pathsep.join(path + [d for d in ("/usr/sbin", "/sbin") if d not in path]))
    run(dpkg + ["--force-depends", "-i", main, standins], env=dpkg_env)

    dist = root / "usr/lib/python3/dist-packages"
    away = tmp_path / "elsewhere"
    away.mkdir()
    # The scratch root's dist-packages as the interpreter's own would be: first,
    # its .pth files read; the stand-ins installed on this machine, if any, set
    # aside first.
    code = (SET_ASIDE + "sys.path.insert(0, %r)\nsite.addsitedir(%r)\n" % (str(dist), str(dist))
            + IMPORT_ALL)
    res = run([sys.executable, "-c", code], cwd=str(away), env=clean_env())
    pkg, standin = res.stdout.split()
    assert pkg == str(dist / "control" / "__init__.py")
    assert standin == str(root / "usr/lib/control-standins/RPi/GPIO.py")
    # The interpreter compiled next to the installed files: removing takes that too.
    assert glob.glob(str(root / "usr/lib/**/__pycache__"), recursive=True)

    run(dpkg + ["-P", "control", "control-standins"], env=dpkg_env)
    left = [str(p) for p in root.rglob("*") if not str(p).startswith(str(root / "var"))]
    assert left == []


def test_a_stand_in_never_hides_a_real_library(debs, tmp_path):
    """The finder of control-standins answers only names nothing on the path has."""
    standins = debs[1]
    run(["dpkg-deb", "-x", standins, str(tmp_path)])
    dist = tmp_path / "usr/lib/python3/dist-packages"
    real = tmp_path / "real"
    (real / "imutils").mkdir(parents=True)
    (real / "imutils" / "__init__.py").write_text("REAL = True\n")
    code = (SET_ASIDE + "sys.path.insert(0, %r)\nsite.addsitedir(%r)\nsys.path.append(%r)\n"
            "import imutils, RPi\nprint(getattr(imutils, 'REAL', False), RPi.__file__)\n"
            % (str(dist), str(dist), str(real)))
    res = run([sys.executable, "-c", code], cwd=str(tmp_path), env=clean_env())
    # A real library wins even from the very end of the path.
    assert res.stdout.split() == ["True", str(tmp_path / "usr/lib/control-standins/RPi/__init__.py")]


def test_pip_installs_into_a_virtual_environment_offline(tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    py = str(venv / "bin" / "python")
    run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
         "--quiet", ROOT], cwd=str(tmp_path), env=clean_env())
    res = run([py, "-c", IMPORT_ALL], cwd=str(tmp_path), env=clean_env())
    pkg, standin = res.stdout.split()
    site = os.path.join(str(venv), "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
    assert pkg == os.path.join(site, "control", "__init__.py")
    # On a mismatch: did the wheel carry no stand-ins, or did another finder answer first?
    assert standin == os.path.join(site, "control_standins", "RPi", "GPIO.py"), (
        sorted(os.listdir(site)), sorted(os.listdir(os.path.join(BUILD, "standins")))
        if os.path.isdir(os.path.join(BUILD, "standins")) else "no build/standins")
    # Our installed stand-ins are no real library: a build for this interpreter
    # still takes every stand-in.
    res = run(["cmake", "-S", ROOT, "-B", str(tmp_path / "b"), "-DPython_EXECUTABLE=" + py],
              env=clean_env())
    standins = sorted(n for n in os.listdir(os.path.join(ROOT, "standins"))
                      if os.path.isdir(os.path.join(ROOT, "standins", n)) and n != "__pycache__")
    assert sorted(os.listdir(tmp_path / "b" / "standins")) == standins, res.stdout
    run([py, "-m", "pip", "uninstall", "--yes", "--quiet", "control"], env=clean_env())
    left = sorted(n for n in os.listdir(site) if "control" in n)
    assert left == []
