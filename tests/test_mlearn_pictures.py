import os

import cv2
import numpy as np
import pytest

import control.mlearn as mlearn
from mlearn_support import fails, said, same_arrays
from reference import mlearn as plain
from support import flat, outcome

DONE = "csv写入完成"
READ = "csv文件数据读取完毕"
HEADER = "label," + ",".join("pixel%d" % i for i in range(4096))




def put(path, img):
    path.parent.mkdir(parents=True, exist_ok=True)
    assert cv2.imwrite(str(path), img)


GREYS = {"red": ((0, 0, 255), 76), "green": ((0, 255, 0), 150), "blue": ((255, 0, 0), 29),
         "white": ((255, 255, 255), 255), "black": ((0, 0, 0), 0)}


@pytest.fixture
def colour_root(tmp_path):
    """Two classes of one-colour pictures, an empty class and three entries
    that are no class. Returns (root, expected rows by class in listing order)."""
    root = tmp_path / "pics"
    for cls, names in (("a", ["red", "green", "blue"]), ("b", ["white", "black"])):
        for n in names:
            put(root / cls / (n + ".png"), flat(GREYS[n][0]))
    (root / "c").mkdir()
    put(root / "data.old" / "x.png", flat((9, 9, 9)))
    (root / ".git").mkdir()
    (root / "notes.txt").write_text("not a class")
    classes = [n for n in os.listdir(root) if "." not in n]
    rows = []
    for label, cls in enumerate(classes):
        for entry in os.listdir(root / cls):
            rows.append([label] + [GREYS[entry[:-4]][1]] * 4096)
    return root, classes, rows


# ---- pic2csv ---------------------------------------------------------------------

def test_pic2csv_writes_the_format_byte_for_byte(colour_root, tmp_path):
    root, classes, rows = colour_root
    r, lines = said(mlearn.pic2csv, str(root), csv_path=str(tmp_path / "train"))
    assert r is None
    assert lines == ["%d为%s" % (i, c) for i, c in enumerate(classes)] + [DONE]
    data = (tmp_path / "train.csv").read_bytes()
    expected = "".join(",".join(map(str, row)) + "\r\n" for row in [HEADER.split(",")] + rows)
    assert data == expected.encode("ascii")
    plain.pic2csv(str(root), str(tmp_path / "plain"))
    assert data == (tmp_path / "plain.csv").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["pics", "plain.csv", "train.csv"]


def test_a_rebound_csv_or_cv2_is_obeyed_with_the_same_bytes(colour_root, tmp_path, monkeypatch):
    import csv
    import types
    root, classes, rows = colour_root
    plain.pic2csv(str(root), str(tmp_path / "plain"))
    want = (tmp_path / "plain.csv").read_bytes()
    written = []

    def writer(f):
        w = csv.writer(f)
        return types.SimpleNamespace(writerow=lambda row: written.append(row[0]) or w.writerow(row))

    monkeypatch.setattr(mlearn, "csv", types.SimpleNamespace(writer=writer, reader=csv.reader))
    said(mlearn.pic2csv, str(root), str(tmp_path / "t"))
    assert written == ["label"] + [row[0] for row in rows]
    assert (tmp_path / "t.csv").read_bytes() == want
    monkeypatch.undo()
    # A picture that is not 8-bit takes the csv module's road, in its place.
    odd = types.SimpleNamespace(**{k: getattr(cv2, k) for k in ("imread", "cvtColor", "COLOR_BGR2GRAY", "INTER_AREA")})
    odd.resize = lambda img, size, interpolation: cv2.resize(img, size, interpolation=interpolation).astype(
        np.int16 if img[0, 0] == 150 else np.uint8)
    monkeypatch.setattr(mlearn, "cv2", odd)
    said(mlearn.pic2csv, str(root), str(tmp_path / "u"))
    assert (tmp_path / "u.csv").read_bytes() == want


def test_pictures_of_any_size_and_kind(tmp_path):
    rng = np.random.default_rng(1)
    scene = rng.integers(0, 255, (480, 640, 3), dtype=np.uint8)
    root = tmp_path / "pics"
    put(root / "x" / "wide.jpg", scene[:50, :100])
    put(root / "x" / "big.jpg", scene)
    put(root / "y" / "grey.jpg", cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY))
    put(root / "y" / "colour.png", scene)
    put(root / "y" / "small.bmp", scene[:20, :30])
    said(mlearn.pic2csv, str(root), str(tmp_path / "train.csv"))
    data = (tmp_path / "train.csv.csv").read_bytes()
    assert not (tmp_path / "train.csv").exists()
    lines = data.split(b"\r\n")
    assert lines[-1] == b"" and len(lines) == 7 and b"\n" not in b"".join(lines)
    assert all(len(line.split(b",")) == 4097 for line in lines[:-1])
    plain.pic2csv(str(root), str(tmp_path / "plain"))
    assert data == (tmp_path / "plain.csv").read_bytes()


def test_a_second_run_replaces_the_file(colour_root, tmp_path):
    root, classes, rows = colour_root
    target = tmp_path / "t.csv"
    target.write_text("old content that is longer than nothing")
    said(mlearn.pic2csv, str(root), str(tmp_path / "t"))
    first = target.read_bytes()
    for f in (root / "b").iterdir():
        f.unlink()
    said(mlearn.pic2csv, str(root), str(tmp_path / "t"))
    assert target.read_bytes() != first and target.read_bytes().count(b"\r\n") == 4


def test_a_csv_name_at_the_length_limit(colour_root, tmp_path):
    root, _, _ = colour_root
    out = tmp_path / "out"
    out.mkdir()
    name = "n" * 251  # with ".csv", the longest name the system takes
    said(mlearn.pic2csv, str(root), str(out / name))
    plain.pic2csv(str(root), str(tmp_path / "plain"))
    assert os.listdir(out) == [name + ".csv"]
    assert (out / (name + ".csv")).read_bytes() == (tmp_path / "plain.csv").read_bytes()
    e, lines = fails(OSError, mlearn.pic2csv, str(root), str(out / (name + "n")))
    assert e.filename == str(out / (name + "n.csv")) and DONE not in lines
    assert os.listdir(out) == [name + ".csv"]


def test_a_read_only_target_is_refused_and_kept(colour_root, tmp_path, monkeypatch):
    import types
    root, _, _ = colour_root
    (tmp_path / "t.csv").write_bytes(b"kept\r\n")
    (tmp_path / "m.joblib").write_bytes(b"kept")
    # The tests run as root, to whom every file is writable: this os says
    # what it would say to its owner after chmod a-w.
    ro = types.ModuleType("os")
    ro.__dict__.update(vars(os))
    ro.access = lambda path, mode: not str(path).endswith(("t.csv", "m.joblib"))
    monkeypatch.setattr(mlearn, "os", ro)
    for call, target in ((lambda: mlearn.pic2csv(str(root), str(tmp_path / "t")), "t.csv"),
                         (lambda: mlearn.SVM().model_save(str(tmp_path / "m")), "m.joblib")):
        e, lines = fails(PermissionError, call)
        assert lines == [] and str(e) == "[Errno 13] Permission denied: %r" % str(tmp_path / target)
    assert sorted(os.listdir(tmp_path)) == ["m.joblib", "pics", "t.csv"]
    assert (tmp_path / "t.csv").read_bytes() == b"kept\r\n" and (tmp_path / "m.joblib").read_bytes() == b"kept"


def _bad_picture(root):
    (root / "a" / "broken.jpg").write_bytes(b"not a picture")


def _sub_folder(root):
    (root / "b" / "deeper").mkdir()


def _file_as_class(root):
    (root / "zz").write_text("a file without a dot")


@pytest.mark.parametrize("spoil, exc", [(_bad_picture, cv2.error), (_sub_folder, cv2.error),
                                        (_file_as_class, NotADirectoryError)])
def test_a_failing_picture_leaves_no_partial_csv(colour_root, tmp_path, spoil, exc):
    root, classes, _ = colour_root
    spoil(root)
    out = tmp_path / "out"
    out.mkdir()
    _, lines = fails(exc, mlearn.pic2csv, str(root), str(out / "new"))
    assert os.listdir(out) == []
    (out / "old.csv").write_bytes(b"earlier\r\n")
    _, again = fails(exc, mlearn.pic2csv, str(root), str(out / "old"))
    assert os.listdir(out) == ["old.csv"] and (out / "old.csv").read_bytes() == b"earlier\r\n"
    # The lines of the classes done before the failure, never the final one.
    assert again == lines and DONE not in lines
    assert lines == ["%d为%s" % (i, c) for i, c in enumerate(classes)][:len(lines)]


def test_missing_root_or_folder_of_the_csv(colour_root, tmp_path):
    root, _, _ = colour_root
    _, lines = fails(FileNotFoundError, mlearn.pic2csv, str(tmp_path / "nowhere"), str(tmp_path / "t"))
    assert lines == [] and not (tmp_path / "t.csv").exists()
    # The errors name the file asked for, as opening it would.
    e, lines = fails(FileNotFoundError, mlearn.pic2csv, str(root), str(tmp_path / "no" / "t"))
    assert lines == [] and e.filename == str(tmp_path / "no" / "t.csv")
    assert str(e) == "[Errno 2] No such file or directory: %r" % e.filename
    (tmp_path / "d.csv").mkdir()
    e, lines = fails(IsADirectoryError, mlearn.pic2csv, str(root), str(tmp_path / "d"))
    assert lines == [] and os.listdir(tmp_path / "d.csv") == []
    assert str(e) == "[Errno 21] Is a directory: %r" % str(tmp_path / "d.csv")


def test_a_name_that_cannot_reach_opencv_raises_instead_of_crashing(tmp_path):
    root = tmp_path / "pics"
    put(root / "a" / "ok.png", flat((1, 2, 3)))
    (root / "a" / os.fsdecode(b"\xff.png")).write_bytes((root / "a" / "ok.png").read_bytes())
    fails(UnicodeEncodeError, mlearn.pic2csv, str(root), str(tmp_path / "t"))
    assert not (tmp_path / "t.csv").exists()
    fails(UnicodeEncodeError, mlearn.picshow, str(root), 2 if os.listdir(root / "a")[1] != "ok.png" else 1)


# ---- csv_read --------------------------------------------------------------------

def test_csv_read_of_a_written_file(colour_root, tmp_path):
    root, _, rows = colour_root
    said(mlearn.pic2csv, str(root), str(tmp_path / "t"))
    d = mlearn.Datasets()
    r, lines = said(d.csv_read, csv_path=str(tmp_path / "t.csv"))
    assert r is None and lines == [READ] and list(vars(d)) == ["Y", "X", "data"]
    assert d.Y.dtype == d.X.dtype == np.int32
    assert d.Y.tolist() == [row[0] for row in rows] and d.X.tolist() == [row[1:] for row in rows]
    assert d.data == [d.X, d.Y] and d.data[0] is d.X and d.data[1] is d.Y


CASES = [
    b"", b"label\r\n", b"label,p0", b"h,p\r\n1,2\r\n3,4\r\n", b"h,p\n1,2\n3,4\n", b"h,p\r1,2\r3,4\r",
    b"h,p\n1,2\n3,4", b"h,p\n\"7\",\"1\"\n", b"\"h,\nx\",p\n1,2\n", b"h\n1\n2\n", b"h\n1,2\n3\n",
    b"h\n1,2\n\n3,4\n", b"\nh\n1,2\n", b"h\nx,1\n2\n", b"h\n1.5,2\n", b"h\n1,1.5\n", b"h\n1,\n", b"h\n,1\n",
    b"h\n 1,2\n", b"h\n+1,2\n", b"h\n007,-0\n", b"h\n2147483647,-2147483648\n",
    b"h\n2147483648,0\n", b"h\n0,-2147483649\n", b"h\n99999999999999999999,0\n", b"h\n1_0,2\n",
    b"h\n1,2,\n", b"h\n-,1\n", b"h\n--1,1\n", "头,像素\n1,2\n".encode(), b"h\n\xff,1\n",
    b"h\x00x\n1,2\n", b"1,2\n3,4\n", b"h\n1,2\r\n3,4\r5,6\n", "h\n\u0663,1\n".encode(),
    # Cells about the csv module's field size limit (131072 by default).
    b"x," + b"h" * 131072 + b"\n1,2\n", b"h" * 131073 + b"\n1,2\n", b"h\n1," + b"0" * 131071 + b"2\n",
    b"h\n1," + b"0" * 131072 + b"2\n",
]


@pytest.mark.parametrize("content", CASES, ids=["case%d" % i for i in range(len(CASES))])
def test_csv_read_matches_the_csv_module_and_numpy(tmp_path, content):
    path = tmp_path / "t.csv"
    path.write_bytes(content)

    def package(p):
        d = mlearn.Datasets()
        said(d.csv_read, p)
        return d.X, d.Y

    got, want = outcome(package, str(path)), outcome(plain.csv_read, str(path))
    assert got[0] == want[0], (got, want)
    if got[0] == "ok":
        assert same_arrays(got[1][0], want[1][0]) and same_arrays(got[1][1], want[1][1])
    else:
        assert got[1] == want[1]


def test_empty_and_header_only_files_give_empty_arrays(tmp_path):
    for content in (b"", b"label,pixel0\r\n"):
        (tmp_path / "t.csv").write_bytes(content)
        d = mlearn.Datasets()
        said(d.csv_read, str(tmp_path / "t.csv"))
        assert d.X.shape == d.Y.shape == (0,) and d.X.dtype == d.Y.dtype == np.int32
        assert d.data[0] is d.X and d.data[1] is d.Y


@pytest.mark.parametrize("bad", [b"h,p\n1,2\n3,1.5\n", b"h,p\n1,2\nx,4\n", b"h,p\n1,2\n3\n",
                                 b"h,p\n1,2\n\n"])
def test_a_failed_read_leaves_every_field_as_it_was(tmp_path, bad):
    d = mlearn.Datasets()
    (tmp_path / "good.csv").write_bytes(b"h,p\n5,6\n")
    said(d.csv_read, str(tmp_path / "good.csv"))
    d.split_marker = "kept"
    before = dict(vars(d))
    (tmp_path / "bad.csv").write_bytes(bad)
    _, lines = fails(Exception, d.csv_read, str(tmp_path / "bad.csv"))
    assert lines == [] and vars(d).keys() == before.keys()
    assert all(vars(d)[k] is v for k, v in before.items())
    fails(FileNotFoundError, d.csv_read, str(tmp_path / "missing.csv"))
    assert all(vars(d)[k] is v for k, v in before.items())


# ---- what writing in place would keep ---------------------------------------------

def _csv_writer(root):
    return lambda stem: mlearn.pic2csv(str(root), stem), ".csv"


def _model_writer(root):
    return lambda stem: mlearn.SVM().model_save(stem), ".joblib"


@pytest.fixture(params=[_csv_writer, _model_writer], ids=["pic2csv", "model_save"])
def writer(request, colour_root, tmp_path):
    """(write, extension, an empty folder to write in) for each writer."""
    write, ext = request.param(colour_root[0])
    out = tmp_path / "out"
    out.mkdir()
    return write, ext, out


def test_the_target_keeps_its_mode_and_owner_and_a_link_stays(tmp_path, writer):
    write, ext, out = writer
    private = out / ("private" + ext)
    private.write_bytes(b"old")
    os.chmod(private, 0o600)
    owner = (1234, 4321) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(private, *owner)  # as root: another user's file
    said(write, str(out / "private"))
    st = os.stat(private)
    assert (oct(st.st_mode & 0o7777), st.st_uid, st.st_gid) == ("0o600",) + owner
    assert private.read_bytes() != b"old"
    # A new file gets what any new file gets.
    said(write, str(out / "new"))
    mask = os.umask(0)
    os.umask(mask)
    assert os.stat(out / ("new" + ext)).st_mode & 0o777 == 0o666 & ~mask
    # A link is written through: the file it names gets the content.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / ("real" + ext)).write_bytes(b"old")
    os.chmod(elsewhere / ("real" + ext), 0o640)
    os.symlink(elsewhere / ("real" + ext), out / ("link" + ext))
    said(write, str(out / "link"))
    assert os.readlink(out / ("link" + ext)) == str(elsewhere / ("real" + ext))
    assert (elsewhere / ("real" + ext)).read_bytes() != b"old"
    assert os.stat(elsewhere / ("real" + ext)).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(elsewhere)) == ["real" + ext]
    assert sorted(os.listdir(out)) == sorted(n + ext for n in ("private", "new", "link"))


def _dead_pid():
    import subprocess
    import sys
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def _ours(target, pid, n):
    """A helper file's name, with the package's mark: beside `target`, or the
    short form when `target` is None."""
    return (".%s." % target if target else ".") + "control-%d-%d.tmp" % (pid, n)


def test_a_leftover_is_a_helper_file_no_writer_holds(writer):
    import fcntl
    write, ext, out = writer
    dead, alive = _dead_pid(), os.getpid()
    t = "t" + ext
    leftovers = {_ours(t, dead, 0): False,                   # a write that died: removed
                 _ours(t, alive, 3): False,                  # whatever its number says
                 _ours(t, dead, 1): True,                    # held by a writer (below)
                 _ours(t, dead, 2): True,                    # no regular file
                 _ours("u" + ext, dead, 0): True,            # another target's
                 ".%s.control-%d.tmp" % (t, dead): True,     # not a helper's name
                 _ours(t, dead, 0)[1:]: True}
    for name in leftovers:
        if name.endswith("-2.tmp"):
            os.mkfifo(out / name)
        else:
            (out / name).write_bytes(b"partial")
    with open(out / _ours(t, dead, 1), "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        said(write, str(out / "t"))
    assert sorted(os.listdir(out)) == sorted(["t" + ext] + [n for n, kept in leftovers.items() if kept])


def test_the_new_file_is_on_the_disk_before_it_takes_the_name(colour_root, tmp_path, monkeypatch):
    import types
    root, _, _ = colour_root
    steps = []
    rec = types.ModuleType("os")
    rec.__dict__.update(vars(os))
    rec.fsync = lambda fd: steps.append(("fsync", os.readlink("/proc/self/fd/%d" % fd))) or os.fsync(fd)
    rec.replace = lambda a, b: steps.append(("replace", a)) or os.replace(a, b)
    monkeypatch.setattr(mlearn, "os", rec)
    said(mlearn.pic2csv, str(root), str(tmp_path / "t"))
    said(mlearn.SVM().model_save, str(tmp_path / "m"))
    assert [s[0] for s in steps] == ["fsync", "replace"] * 2
    assert steps[0][1] == steps[1][1] and steps[2][1] == steps[3][1]


@pytest.fixture
def pausing(writer, colour_root, monkeypatch):
    """(write(stem, during), extension, folder): a save that calls during()
    once while its helper file is open, before anything is written to it."""
    import types
    _, ext, out = writer
    pending = []

    def pause():
        while pending:
            pending.pop()()

    if ext == ".csv":
        shim = types.ModuleType("cv2")
        shim.__dict__.update(vars(cv2))
        shim.imread = lambda *a: pause() or cv2.imread(*a)
        monkeypatch.setattr(mlearn, "cv2", shim)

        def write(stem, during):
            pending.append(during)
            mlearn.pic2csv(str(colour_root[0]), stem)
    else:
        class Paused:
            def __reduce__(self):
                pause()
                return (str, ("saved while paused",))

        def write(stem, during):
            pending.append(during)
            m = mlearn.SVM()
            m.clf = Paused()
            m.model_save(stem)
    return write, ext, out


def _helper_files(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def test_no_one_else_can_open_the_helper_file_while_it_is_written(pausing):
    from child_runner import run_child
    write, ext, out = pausing
    target = out / ("t" + ext)
    target.write_bytes(b"old")
    os.chmod(target, 0o644)  # readable by all once written, not before
    seen = []

    def during():
        [name] = _helper_files(out)
        seen.append(oct(os.stat(out / name).st_mode & 0o777))
        if os.geteuid() == 0:
            # Another user, who may search the folder, tries the file.
            folder = os.open(out, os.O_RDONLY)
            try:
                res = run_child("import os, sys\n"
                                "try: os.open(sys.argv[1], os.O_RDONLY, dir_fd=int(sys.argv[2]))\n"
                                "except PermissionError: print('refused')\n"
                                "else: print('opened')\n",
                                name, folder, user=65534, group=65534, extra_groups=[],
                                pass_fds=(folder,), check=True)
            finally:
                os.close(folder)
            seen.append(res.stdout.strip())

    said(write, str(out / "t"), during)
    assert oct(os.stat(target).st_mode & 0o777) == "0o644" and target.read_bytes() != b"old"
    assert seen[0] == "0o600"
    if os.geteuid() != 0:
        pytest.skip("needs root: opens the file as another user")
    assert seen[1:] == ["refused"]


def test_a_fifo_device_or_link_loop_is_written_in_place(writer, tmp_path):
    import errno
    import stat
    import threading
    write, ext, out = writer
    said(write, str(out / "regular"))
    expected = (out / ("regular" + ext)).read_bytes()

    # Nodes of our own first: were they replaced, the system's /dev/null is
    # not tried.
    fifo = out / ("fifo" + ext)
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    # A writer of our own keeps the reader from meeting the end before the save.
    keep = os.open(fifo, os.O_WRONLY)
    os.set_blocking(reader, True)
    got = []

    def read_all():
        while True:
            block = os.read(reader, 1 << 16)
            if not block:
                break
            got.append(block)

    t = threading.Thread(target=read_all)
    t.start()
    try:
        said(write, str(out / "fifo"))
    finally:
        os.close(keep)
        t.join()
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and b"".join(got) == expected

    devices = []
    if os.geteuid() == 0:
        try:
            os.mknod(tmp_path / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
            devices.append(str(tmp_path / "null"))
        except PermissionError:
            pass
    devices.append("/dev/null")
    for i, node in enumerate(devices):
        before = os.stat(node)
        os.symlink(node, out / ("dev%d%s" % (i, ext)))
        said(write, str(out / ("dev%d" % i)))
        after = os.lstat(node)
        assert stat.S_ISCHR(after.st_mode) and (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)
        assert os.readlink(out / ("dev%d%s" % (i, ext))) == node

    os.symlink(out / ("loop" + ext), out / ("loop" + ext))
    e, lines = fails(OSError, write, str(out / "loop"))
    assert (e.errno, e.filename, lines) == (errno.ELOOP, str(out / ("loop" + ext)), [])
    assert _helper_files(out) == [] and _helper_files(tmp_path) == []


def test_a_writer_in_another_pid_namespace_leaves_a_live_writers_file(pausing, colour_root):
    import shutil
    import subprocess
    import sys
    from child_runner import child_env, limit
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare: a PID namespace of its own")
    write, ext, out = pausing
    stem = str(out / "t")
    save = ("m.pic2csv(%r, %r)" % (str(colour_root[0]), stem) if ext == ".csv"
            else "m.SVM().model_save(%r)" % stem)
    seen = []

    def during():
        mine = _helper_files(out)
        res = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c",
                              "import os\nimport control.mlearn as m\nprint(os.getpid())\n" + save],
                             env=child_env(), capture_output=True, encoding="utf-8",
                             timeout=limit(120))
        seen.append((res.returncode, res.stdout.split("\n")[0], res.stderr))
        seen.append(_helper_files(out) == mine)

    said(write, stem, during)
    if seen[0][0] != 0 and "unshare" in seen[0][2]:
        pytest.skip("no PID namespace here: " + seen[0][2].strip())
    assert seen[0][:2] == (0, "1") and seen[1], seen
    assert sorted(os.listdir(out)) == ["t" + ext]
    if ext == ".joblib":
        import joblib
        assert joblib.load(stem + ext) == "saved while paused"


@pytest.mark.parametrize("at_limit", [False, True], ids=["usual-name", "name-at-the-limit"])
def test_a_users_look_alike_file_is_never_taken_for_a_leftover(pausing, at_limit):
    import re
    write, ext, out = pausing
    dead = _dead_pid()
    target = ("L" * (255 - len(ext)) if at_limit else "t") + ext
    # At the limit the helper's name has no room for the target's.
    beside = None if at_limit else target
    users = [n for n in (".2024-01.tmp", ".12-3.tmp", ".%d-0.tmp" % dead,
                         ".%s.2024-01.tmp" % target, ".%s.%d-0.tmp" % (target, dead),
                         ".control.12-3.tmp", ".control-12.tmp", "control-12-3.tmp")
             if len(n) <= 255]
    for name in users:
        (out / name).write_bytes(b"a user's")
    (out / _ours(beside, dead, 0)).write_bytes(b"partial")
    seen = []
    said(write, str(out / target[:-len(ext)]), lambda: seen.append(set(_helper_files(out)) - set(users)))
    # The helper carries the mark, and the one a write that died left is gone.
    [[helper]] = [list(names) for names in seen]
    assert re.fullmatch(re.escape(_ours(beside, os.getpid(), 0)[:-5]) + r"\d+\.tmp", helper), helper
    assert sorted(os.listdir(out)) == sorted(users + [target])
    assert all((out / n).read_bytes() == b"a user's" for n in users)


# ---- written in place when nothing can be put beside the target ---------------------

def test_a_hard_linked_target_is_written_in_place(writer, tmp_path):
    write, ext, out = writer
    said(write, str(out / "regular"))
    expected = (out / ("regular" + ext)).read_bytes()
    target = out / ("t" + ext)
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    os.link(target, tmp_path / ("other" + ext))
    before = os.stat(target)
    said(write, str(out / "t"))
    after = os.stat(target)
    # One file under both names, with the new content.
    assert (after.st_ino, after.st_nlink, after.st_mode) == (before.st_ino, 2, before.st_mode)
    assert target.read_bytes() == expected == (tmp_path / ("other" + ext)).read_bytes()
    assert sorted(os.listdir(out)) == sorted(["regular" + ext, "t" + ext])


WRITE_AS_CHILD = """
import sys
import control.mlearn as m
ext = sys.argv[1]
for stem in sys.argv[2:]:
    try:
        m.pic2csv("pics", stem) if ext == ".csv" else m.SVM().model_save(stem)
    except OSError as e:
        print("->", type(e).__name__, e.errno, e.filename)
    else:
        print("->", "written")
"""


def test_a_writable_target_in_a_folder_one_may_not_write(writer, tmp_path):
    import errno
    from child_runner import run_child
    write, ext, out = writer
    said(write, str(out / "regular"))
    expected = (out / ("regular" + ext)).read_bytes()
    # Root may write any folder: as root the writer is another user, who owns
    # the files but not the folder.
    other = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
    owner = (other.get("user", os.getuid()), other.get("group", os.getgid()))
    denied = "PermissionError %d out/%%s%s" % (errno.EACCES, ext)
    cases = {"mine": (0o644, "written"),              # the learner's own file
             "read-only": (0o444, denied % "read-only"),
             "missing": (None, denied % "missing")}   # as open() in that folder says
    for name, (mode, _) in cases.items():
        if mode is not None:
            (out / (name + ext)).write_bytes(b"old")
            os.chmod(out / (name + ext), mode)
            os.chown(out / (name + ext), *owner)
    before = os.stat(out / ("mine" + ext))
    os.chmod(tmp_path, 0o755)  # the other user reaches pics/ and out/
    os.chmod(out, 0o555)
    try:
        res = run_child(WRITE_AS_CHILD, ext, *("out/" + n for n in cases), cwd=tmp_path, timeout=120,
                        **other)
    finally:
        os.chmod(out, 0o755)
    got = [line[3:] for line in res.stdout.splitlines() if line.startswith("-> ")]
    assert got == [want for _, want in cases.values()], (res.stdout, res.stderr)
    after = os.stat(out / ("mine" + ext))
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
        (before.st_ino, before.st_mode) + owner
    assert (out / ("mine" + ext)).read_bytes() == expected
    assert (out / ("read-only" + ext)).read_bytes() == b"old"
    assert sorted(os.listdir(out)) == sorted(n + ext for n in ("regular", "mine", "read-only"))


def test_another_users_writable_file_in_a_sticky_folder_is_written_in_place(writer, tmp_path):
    from child_runner import run_child
    if os.geteuid() != 0:
        pytest.skip("needs root: makes a file of another user's in a folder of a third")
    write, ext, out = writer
    said(write, str(out / "regular"))
    expected = (out / ("regular" + ext)).read_bytes()
    # A class folder that anyone may add to, as /tmp: none but a file's owner
    # may replace it, though the file lets everyone write it.
    target = out / ("t" + ext)
    target.write_bytes(b"old")
    os.chmod(target, 0o666)
    os.chown(target, 1234, 1234)
    before = os.stat(target)
    os.chmod(tmp_path, 0o755)
    os.chmod(out, 0o1777)
    res = run_child(WRITE_AS_CHILD, ext, "out/t", cwd=tmp_path, timeout=120,
                    user=65534, group=65534, extra_groups=[])
    got = [line[3:] for line in res.stdout.splitlines() if line.startswith("-> ")]
    assert got == ["written"], (res.stdout, res.stderr)
    after = os.stat(target)
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
        (before.st_ino, before.st_mode, 1234, 1234)
    assert target.read_bytes() == expected
    assert sorted(os.listdir(out)) == sorted(["regular" + ext, "t" + ext])


KEEP_AS_CHILD = """
import sys
import control.mlearn as m
ext, stem = sys.argv[1:]
try:
    if ext == ".csv":
        m.pic2csv("pics", stem)
    else:
        s = m.SVM()
        s.clf = bytes(range(256)) * 500
        s.model_save(stem)
except OSError as e:
    print("->", type(e).__name__, e.errno, e.filename, e.filename2, sep="|")
else:
    print("->", "written", sep="|")
"""


# inodes: the folder's file system has room for the old file and the helper
# file alone (one more for the folder itself), so no new file can be made.
@pytest.mark.parametrize("ext, name, inodes", [(".csv", "t", None), (".joblib", "L" * 248, None),
                                               (".joblib", "m", 3)],
                         ids=["pic2csv", "model_save-name-at-the-limit", "model_save-no-free-inode"])
def test_a_failed_copy_into_another_users_file_keeps_the_new_content(colour_root, tmp_path, ext, name,
                                                                       inodes):
    import errno
    import re
    import subprocess
    from child_runner import run_child
    if os.geteuid() != 0:
        pytest.skip("needs root: makes another user's file in a sticky folder on a small file system")
    other = {"user": 65534, "group": 65534, "extra_groups": []}
    target = name + ext

    def save():
        res = run_child(KEEP_AS_CHILD, ext, "out/" + name, cwd=tmp_path, timeout=120, **other)
        return [line.split("|")[1:] for line in res.stdout.splitlines() if line.startswith("->|")], res

    (tmp_path / "ref").mkdir()
    run_child(KEEP_AS_CHILD, ext, "ref/" + name, cwd=tmp_path, timeout=120, check=True)
    expected = (tmp_path / "ref" / target).read_bytes()
    pages = -(-len(expected) // 4096)
    assert pages >= 4
    out = tmp_path / "out"
    out.mkdir()
    os.chmod(tmp_path, 0o755)
    # A sticky class folder with room for the old file and the helper file
    # but not for a second copy: the disk fills while the target is written.
    size = (1 + pages + pages // 2) * 4096
    limit = ",nr_inodes=%d" % inodes if inodes else ""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=1777" % size + limit, "tmpfs",
                              str(out)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("needs root and a tmpfs of its own: " + mounted.stderr.strip())
    try:
        (out / target).write_bytes(b"old")
        os.chmod(out / target, 0o666)
        os.chown(out / target, 1234, 1234)
        got, res = save()
        assert len(got) == 1 and got[0][:2] == ["OSError", str(errno.ENOSPC)], (res.stdout, res.stderr)
        kept, named_target = got[0][2:]
        assert named_target == "out/" + target
        # Visible, beside the target, and no helper file's name.
        beside = "" if len(target) == 255 else re.escape(target) + r"\."
        assert re.fullmatch(r"out/" + beside + r"control-\d+-0\.kept", kept), kept
        assert sorted(os.listdir(out)) == sorted([target, kept[4:]])
        assert (tmp_path / kept).read_bytes() == expected
        if inodes:
            assert os.statvfs(out).f_ffree == 0
        # Room again: the next save's clean-up leaves the kept file alone.
        more = ",nr_inodes=%d" % (4 * inodes) if inodes else ""
        subprocess.run(["mount", "-o", "remount,size=%d" % (4 * size) + more, str(out)], check=True)
        got, res = save()
        assert got == [["written"]], (res.stdout, res.stderr)
        assert sorted(os.listdir(out)) == sorted([target, kept[4:]])
        assert (out / target).read_bytes() == expected == (tmp_path / kept).read_bytes()
        st = os.stat(out / target)
        assert (st.st_uid, st.st_mode & 0o7777) == (1234, 0o666)
    finally:
        subprocess.run(["umount", str(out)], check=True)


# ---- csv_read of a FIFO ------------------------------------------------------------

def test_csv_read_takes_a_fifo_in_one_pass(tmp_path):
    import threading
    # Under the pipe's buffer, so the feeder never waits on a reader that reads.
    rows = [[i % 10] + [(i * 7 + j * 13) % 256 for j in range(150)] for i in range(60)]
    content = ("label," + ",".join("pixel%d" % j for j in range(150)) + "\r\n" +
               "".join(",".join(map(str, r)) + "\r\n" for r in rows)).encode()
    assert len(content) < 1 << 16
    (tmp_path / "plain.csv").write_bytes(content)
    want_x, want_y = plain.csv_read(str(tmp_path / "plain.csv"))
    fifo = tmp_path / "t.csv"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as w:
            w.write(content)

    t = threading.Thread(target=feed)
    t.start()
    d = mlearn.Datasets()
    try:
        _, lines = said(d.csv_read, str(fifo))
    finally:
        # The feeder's open waits for a reader: this one lets it end whatever
        # the call did.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        t.join()
        os.close(fd)
    assert lines == [READ] and same_arrays(d.X, want_x) and same_arrays(d.Y, want_y)
