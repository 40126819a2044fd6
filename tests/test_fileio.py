import json
import os
import subprocess

import pandas as pd
import pytest

import control.fileio as fileio
from child_runner import run_child

WARNING = "警告：使用写入模式会清除原文件所有内容！"
PROMPT = "请输入任意字符继续："
CLOSED = " \n文件已关闭\n"


@pytest.fixture
def fdir(tmp_path, monkeypatch):
    """A temporary data root with its fileio/ folder; returns that folder."""
    monkeypatch.setattr(fileio, "main_path", str(tmp_path) + "/")
    d = tmp_path / "fileio"
    d.mkdir()
    return d


def doc(*lines, init=False):
    return "\n" + ("\n" if init else "") + "".join("        %s\n" % l for l in lines) + "        "


# ---- module set-up ---------------------------------------------------------------

def test_linux_load_globals_and_data_directory(run_py):
    res = run_py("import sys; sys.platform = 'linux'\n"
                 "import control.fileio as m\n"
                 "print([k for k in vars(m) if not k.startswith('__')])\n"
                 "print(m.main_path + m.f_path, m.pd.__name__, m.re.__name__, hasattr(m, 'file_path'))\n")
    names, rest = res.stdout.splitlines()
    assert eval(names) == ["os", "pd", "json", "sys", "re", "system_platform", "main_path", "f_path",
                           "Common_file", "Json", "CSV"]
    assert rest == "/home/pi/class/fileio/ pandas re False"
    assert os.path.isdir("/home/pi/class/fileio/")


WIN_LOAD = ("import sys, os, pandas\n"
            "sys.platform = 'win32'\n"
            "import control.fileio as m\n"
            "os.chdir('/')\n"
            "print(m.file_path); print(m.main_path)\n")


def test_windows_load_makes_the_directory_with_its_parents_silently(run_py, tmp_path):
    res = run_py(WIN_LOAD, cwd=str(tmp_path))
    assert res.stdout.splitlines() == [str(tmp_path), str(tmp_path) + "/resources/assets/class/"]
    d = tmp_path / "resources/assets/class/fileio"
    assert d.is_dir()
    # Loading again with the directory in place keeps what it holds.
    (d / "keep.txt").write_text("k")
    assert run_py(WIN_LOAD, cwd=str(tmp_path)).stdout.count("\n") == 2
    assert os.listdir(d) == ["keep.txt"]


def test_a_failing_makedirs_fails_the_import(run_py, tmp_path):
    (tmp_path / "resources").write_text("a file, not a folder")
    res = run_py(WIN_LOAD, cwd=str(tmp_path), check=False)
    assert res.returncode != 0 and "NotADirectoryError" in res.stderr
    assert res.stdout == ""


def test_classes_members_and_help_texts():
    C, J, T = fileio.Common_file, fileio.Json, fileio.CSV
    assert C.__bases__ == (object,) and J.__bases__ == (C,) and T.__bases__ == (object,)
    members = lambda cls: [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert members(C) == ["__init__", "close", "read_all", "read_a_line", "read_random_line", "tell",
                          "seek", "write", "write_lines"]
    assert members(J) == ["load", "dump"]
    assert members(T) == ["__init__", "print_head", "print_tail", "print_describe", "get_a_row",
                          "get_a_column", "get_directory", "dropna", "fillna"]
    assert J.__init__ is C.__init__
    assert C.__doc__ is None and J.__doc__ is None and T.__doc__ is None
    assert J.load.__doc__ is None and J.dump.__doc__ is None
    assert C.__init__.__doc__ == ("\n\n        :param file_name: 需要打开的文件名称。目前支持txt,json\n"
                                  "        :param mode: 模式为写入模式，即 mode='w'\n        ")
    assert C.close.__doc__ == doc("关闭文件", ":return:")
    assert C.read_all.__doc__ == doc("获取文件中所有内容", ":return: 返回文件中的所有内容")
    assert C.read_a_line.__doc__ == doc("获取文件当前行的内容", ":return: 返回文件中当前行的内容")
    assert C.read_random_line.__doc__ == doc("返回文件中第某行的内容", ":param num: 选择的第几行，数据类型：int",
                                             ":return: 返回第num行全部内容")
    assert C.tell.__doc__ == doc("返回文件中当前读取位置", ":return:返回文件中当前读取位置")
    assert C.seek.__doc__ == doc("文件（f）回到初始读取位置", ":return:")
    assert C.write.__doc__ == doc("向文件（f）写入内容（message）", ":param message: 向文件写入的内容", ":return:")
    assert C.write_lines.__doc__ == doc("向文件（f）写入序列（line）", ":param lines: 向文件写入的序列", ":return:")
    assert T.__init__.__doc__ == doc(":param file_name: csv文件的名称，通常放置在 ../resources/assets/class/fileio/内",
                                     init=True)
    assert T.print_head.__doc__ == doc("# 打印csv文件（f）中前（数字head，默认5）行",
                                       ":param head: 打开文件中前面的行数，默认为5行。数据类型：int", ":return:")
    assert T.print_tail.__doc__ == doc("打印csv文件（f）中后（数字tail，默认5）行",
                                       ":param tail: 打开文件中后面的行数，默认为5行。数据类型：int", ":return:")
    assert T.print_describe.__doc__ == doc("打印csv文件（f）中的汇总统计", ":return:")
    assert T.get_a_row.__doc__ == doc("获取csv文件（f）中第（数字row，默认1，下同）行",
                                      ":param row: 想要获取行的行数。数据类型：int", ":return:")
    assert T.get_a_column.__doc__ == doc("csv文件（f）中第（数字column）列",
                                         ":param column: 想要获取列的列数。数据类型：int", ":return:")
    assert T.get_directory.__doc__ == doc("csv文件（f）中第（数字row）行、第（数字column）列的元素",
                                          ":param row: 第几行。数据类型：int", ":param column: 第几列。数据类型：int",
                                          ":return: 返回该行该列的元素")
    assert T.dropna.__doc__ == doc("删除csv文件（f）中的所有空白值", ":return:")
    assert T.fillna.__doc__ == doc("用（x）替换csv文件（f）中的所有空白值", ":param x: 用x来替代csv中所有的空白值",
                                   ":return:")


# ---- Common_file -----------------------------------------------------------------

def test_reading_lines_from_the_current_position(fdir):
    (fdir / "t.txt").write_bytes(b"x\ny\nz\n")
    f = fileio.Common_file("t.txt", "r")
    assert f.file_name == str(fdir) + "/t.txt" and f.tell() == 0
    assert f.read_random_line(2) == "y\n"
    with pytest.raises(IndexError):
        f.read_random_line(1)  # nothing left after the first pick
    assert f.seek() is None and f.tell() == 0
    assert f.read_random_line(0) == "z\n"
    f.seek()
    assert f.read_random_line(-1) == "y\n"
    f.seek()
    assert f.read_a_line() == "x\n"
    assert f.read_random_line(1) == "y\n"
    f.seek()
    f.read_a_line()
    assert f.read_all() == "y\nz\n"
    assert f.read_a_line() == ""
    f.seek()
    with pytest.raises(TypeError):
        f.read_random_line("1")
    assert f.read_all() == "x\ny\nz\n"  # a bad argument reads nothing
    f.close()


def test_chinese_text_crlf_and_bytes_that_are_not_utf8(fdir):
    (fdir / "zh.txt").write_bytes("第一行\r\n第二行\r第三行".encode("utf-8"))
    f = fileio.Common_file("zh.txt", "r")
    assert f.read_a_line() == "第一行\n"
    assert f.read_all() == "第二行\n第三行"
    (fdir / "bad.txt").write_bytes(b"ok\n\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        fileio.Common_file("bad.txt", "r").read_all()


def test_writing_and_closing(fdir, capsys):
    f = fileio.Common_file("w.txt", "w+")
    assert f.write("abc") is None
    assert f.write_lines(["d", "e"]) is None
    assert f.write("名\n") is None
    f.seek()
    assert f.read_all() == "abcde名\n"
    assert capsys.readouterr().out == ""  # w+ neither warns nor waits
    assert f.close() is None
    f.close()  # again: nothing to close, the message all the same
    assert capsys.readouterr().out == CLOSED * 2
    assert (fdir / "w.txt").read_bytes() == "abcde名\n".encode("utf-8")
    for call in (f.read_all, f.tell, f.seek, lambda: f.write("x")):
        with pytest.raises(ValueError):
            call()
    g = fileio.Common_file(file_name="w.txt", mode="a")
    g.write("more")
    g.close()
    assert (fdir / "w.txt").read_text("utf-8") == "abcde名\nmore"
    with pytest.raises(TypeError):
        g.write(1)


def test_write_mode_warns_and_waits_before_opening(fdir, monkeypatch, capsys):
    (fdir / "old.txt").write_text("old")
    asked = []

    def fake_input(prompt):
        asked.append((prompt, (fdir / "old.txt").read_text()))
        return "anything"

    monkeypatch.setattr(fileio, "input", fake_input, raising=False)
    f = fileio.Common_file("old.txt", "w")
    assert asked == [(PROMPT, "old")]  # the file was still whole at the prompt
    assert capsys.readouterr().out == WARNING + "\n"
    f.write("new")
    f.close()
    assert (fdir / "old.txt").read_text() == "new"
    for mode in ("r", "a", "r+", "w+"):
        fileio.Common_file("old.txt", mode).file.close()
    assert len(asked) == 1


def test_open_goes_through_the_module_global_with_utf8(fdir, monkeypatch):
    calls = []

    def spy_open(*a, **k):
        calls.append((a, k))
        return open(*a, **k)

    monkeypatch.setattr(fileio, "open", spy_open, raising=False)
    fileio.Common_file("s.txt", "a").file.close()
    assert calls == [((str(fdir) + "/s.txt", "a"), {"encoding": "utf-8"})]


def test_paths_use_the_globals_of_the_moment(tmp_path, monkeypatch):
    monkeypatch.setattr(fileio, "main_path", str(tmp_path))
    monkeypatch.setattr(fileio, "f_path", "/other_")
    f = fileio.Common_file("x.txt", "a")
    f.file.close()
    assert f.file_name == str(tmp_path) + "/other_x.txt" and (tmp_path / "other_x.txt").exists()


@pytest.mark.parametrize("name, mode, error", [
    ("missing.txt", "r", FileNotFoundError),
    ("nodir/x.txt", "a", FileNotFoundError),
    ("x.txt", "rb", ValueError),
    ("x.txt", "q", ValueError),
])
def test_open_errors_leave_file_name_set(fdir, name, mode, error):
    f = fileio.Common_file.__new__(fileio.Common_file)
    with pytest.raises(error):
        f.__init__(name, mode)
    assert f.file_name == str(fdir) + "/" + name and "file" not in vars(f)


def test_argument_errors(fdir):
    (fdir / "t.txt").write_text("x\n")
    with pytest.raises(TypeError):
        fileio.Common_file("t.txt")
    with pytest.raises(TypeError):
        fileio.Common_file("t.txt", "r", "extra")
    f = fileio.Common_file("t.txt", mode="r")
    for bad in (lambda: f.read_random_line(), lambda: f.read_all(1), lambda: f.write(),
                lambda: f.write_lines(lines=[], x=1)):
        with pytest.raises(TypeError):
            bad()
    assert f.read_random_line(num=1) == "x\n"
    f.close()


CHILD_W = ("import control.fileio as m\n"
           "m.main_path = %r\n"
           "f = m.Common_file('old.txt', 'w'); f.write('new'); f.close()\n")


def test_write_prompt_in_a_real_console(tmp_path):
    (tmp_path / "fileio").mkdir()
    (tmp_path / "fileio" / "old.txt").write_text("old content")
    code = CHILD_W % (str(tmp_path) + "/")
    res = run_child(code, cwd=tmp_path, input="go on\n")
    assert res.returncode == 0, res.stderr
    assert res.stdout == WARNING + "\n" + PROMPT + CLOSED
    assert (tmp_path / "fileio" / "old.txt").read_text() == "new"
    # No input at all: EOFError, and the old content stays.
    (tmp_path / "fileio" / "old.txt").write_text("old content")
    res = run_child(code, cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert res.returncode != 0 and "EOFError" in res.stderr
    assert (tmp_path / "fileio" / "old.txt").read_text() == "old content"


# ---- Json ------------------------------------------------------------------------

def test_json_dump_and_load(fdir, monkeypatch):
    monkeypatch.setattr(fileio, "input", lambda prompt: "", raising=False)
    j = fileio.Json("d.json", "w")
    assert j.dump({"名": 1}) is None
    j.close()
    text = (fdir / "d.json").read_text("utf-8")
    assert text == '{"\\u540d": 1}' and len(text) == 13
    j = fileio.Json("d.json", "r")
    assert j.load() == {"名": 1}
    j.close()
    j = fileio.Json("d.json", "a")
    with pytest.raises(TypeError):
        j.dump({1, 2})
    j.close()
    (fdir / "doc.json").write_text('[1, "二", null, true, {"a": 2.5}]\n', "utf-8")
    j = fileio.Json("doc.json", "r")
    assert j.load() == [1, "二", None, True, {"a": 2.5}]
    assert j.load.__self__ is j and j.read_all() == ""
    (fdir / "empty.json").write_text("")
    with pytest.raises(json.JSONDecodeError):
        fileio.Json("empty.json", "r").load()


# ---- CSV -------------------------------------------------------------------------

TABLE = "id,score,weight\r\n1,2.5,10\r\n2,,20\r\n3,4.0,35\r\n4,1.5,\r\n"

HEAD = "   id  score  weight\n0   1    2.5    10.0\n1   2    NaN    20.0\n"
TAIL = "   id  score  weight\n2   3    4.0    35.0\n3   4    1.5     NaN\n"
DESCRIBE = """\
             id     score     weight
count  4.000000  3.000000   3.000000
mean   2.500000  2.666667  21.666667
std    1.290994  1.258306  12.583057
min    1.000000  1.500000  10.000000
25%    1.750000  2.000000  15.000000
50%    2.500000  2.500000  20.000000
75%    3.250000  3.250000  27.500000
max    4.000000  4.000000  35.000000
"""


@pytest.fixture
def table(fdir):
    (fdir / "t.csv").write_bytes(TABLE.encode("utf-8"))
    return fileio.CSV("t.csv")


def test_csv_prints_pandas_text(table, capsys):
    assert table.file_name == fileio.main_path + "fileio/t.csv"
    assert table.shape == (4, 3)
    assert table.print_head(2) is None
    assert table.print_tail(2) is None
    assert table.print_describe() is None
    assert capsys.readouterr().out == HEAD + TAIL + DESCRIBE
    table.print_head(0)
    table.print_tail(10)
    out = capsys.readouterr().out
    assert out.startswith("Empty DataFrame\nColumns: [id, score, weight]\nIndex: []\n")
    assert out.count("\n") == 3 + 5


def test_csv_positions(table):
    rows = [(1, [1, 2.5, 10]), (0, [4, 1.5, None]), (-1, [3, 4.0, 35])]
    for pos, values in rows:
        got = table.get_a_row(pos)
        assert list(got.index) == ["id", "score", "weight"]
        assert [None if pd.isna(v) else v for v in got] == values
    assert table.get_a_column(1).name == "id" and list(table.get_a_column(1)) == [1, 2, 3, 4]
    assert table.get_a_column(0).name == "weight"
    assert table.get_directory(1, 1) == 1
    for r in (1, 3, 0, -2):
        for c in (1, 2, 3):
            a, b = table.get_directory(r, c), table.get_a_row(r).iloc[c - 1]
            assert a == b or (pd.isna(a) and pd.isna(b))
    with pytest.raises(IndexError):
        table.get_a_row(5)
    with pytest.raises(IndexError):
        table.get_directory(1, 4)
    with pytest.raises(TypeError):
        table.get_a_row("1")
    with pytest.raises(TypeError):
        table.print_head()
    with pytest.raises(TypeError):
        table.get_directory(1)
    assert pd.isna(table.get_directory(row=2, column=2))


def test_dropna_and_fillna_replace_the_table(fdir, table):
    assert table.dropna() is None
    assert list(table.csv["id"]) == [1, 3] and table.shape == (4, 3)
    again = fileio.CSV("t.csv")
    assert again.fillna(x=0) is None
    assert list(again.csv["weight"]) == [10, 20, 35, 0] and not again.csv.isna().any().any()
    assert (fdir / "t.csv").read_bytes() == TABLE.encode("utf-8")  # never written back


def test_csv_print_goes_through_the_module_global(table, monkeypatch):
    seen = []
    monkeypatch.setattr(fileio, "print", lambda *a: seen.append(a), raising=False)
    table.print_head(1)
    assert len(seen) == 1 and len(seen[0]) == 1 and seen[0][0].shape == (1, 3)


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"", pd.errors.EmptyDataError),
    (b"a,b\n1,2\n3,4,5,6\n", pd.errors.ParserError),
    (b"a,b\n\xff,1\n", UnicodeDecodeError),
])
def test_csv_read_errors(fdir, content, error):
    if content is not None:
        (fdir / "e.csv").write_bytes(content)
    t = fileio.CSV.__new__(fileio.CSV)
    with pytest.raises(error):
        t.__init__("e.csv")
    assert t.file_name == str(fdir) + "/e.csv" and "csv" not in vars(t)


def test_csv_reads_chinese_and_uses_the_globals_of_the_moment(tmp_path, monkeypatch):
    monkeypatch.setattr(fileio, "main_path", str(tmp_path) + "/")
    monkeypatch.setattr(fileio, "f_path", "表/")
    (tmp_path / "表").mkdir()
    (tmp_path / "表" / "名单.csv").write_text("姓名,分数\n张三,90\n李四,85\n", "utf-8")
    t = fileio.CSV(file_name="名单.csv")
    assert t.shape == (2, 2)
    assert t.get_directory(2, 1) == "李四" and t.get_a_column(2).name == "分数"
