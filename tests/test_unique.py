import os
import sys

import pytest

import surface
from support import outcome
from control import unique
from reference.unique import Number_Convert as Reference

NC = unique.Number_Convert
TESTS = os.path.dirname(os.path.abspath(__file__))


SURFACE = [
    ("Number_Convert", (object,), None),
    ("Number_Convert.__init__", "(self, test_strings)", None),
    ("Number_Convert.operate", "(self, num_str)", None),
    ("Number_Convert.operate1", "(self, strings)", None),
    ("Number_Convert.num_convert3", "(self)", None),
]


def test_surface():
    surface.check(unique, SURFACE)
    assert [n for n in vars(unique) if not n.startswith("__")] == ["re", "Number_Convert"]
    assert unique.re is sys.modules["re"]


def test_constructor_fields():
    marker = object()
    a, b = NC(marker), NC("x")
    assert list(vars(a)) == ["test_strings", "converted_strings", "number_map", "unit_map", "NumList"]
    assert a.test_strings is marker and a.converted_strings == "" and a.NumList == []
    assert list(a.number_map.items()) == [("零", 0), ("一", 1), ("二", 2), ("两", 2), ("三", 3), ("四", 4),
                                          ("五", 5), ("六", 6), ("七", 7), ("八", 8), ("九", 9)]
    assert list(a.unit_map.items()) == [("十", 10), ("百", 100), ("千", 1000), ("万", 10000),
                                        ("亿", 100000000)]
    assert a.number_map is not b.number_map and a.unit_map is not b.unit_map and a.NumList is not b.NumList


RUN_VALUES = [
    # worked examples
    ("十", 10), ("二十五", 25), ("一百一十", 110), ("一千零一十", 1010), ("三百五", 305), ("十万", 100000),
    ("三万零五", 30005), ("一千二百三十四万五千六百七十八", 12345678), ("一亿零五", 100000005),
    ("一亿二千万", 120000000), ("一万亿", 1000000000000), ("一万二千亿三千万零五", 1200030000005),
    # edge cases
    ("", 0), ("万", 0), ("亿", 0), ("一亿亿", 100000000), ("五万万", 50000), ("万一", 1), ("亿五", 5),
    ("一亿万", 100000000), ("三万", 30000), ("两百五十", 250), ("二三", 5), ("十五", 15), ("百", 100),
    ("一百零五", 105),
]


@pytest.mark.parametrize("run,value", RUN_VALUES)
def test_operate1_values(run, value):
    v = NC("").operate1(run)
    assert v == value and type(v) is int


@pytest.mark.parametrize("run,value", [
    ("", 0), ("零", 0), ("十零", 10), ("百十", 100), ("九九", 18), ("一二三", 6), ("三万", 30000),
    ("三百五", 305), ("两百五十", 250), ("十", 10), ("一千零一十", 1010),
])
def test_operate_values(run, value):
    assert NC("").operate(run) == value


@pytest.mark.parametrize("method", ["operate", "operate1"])
@pytest.mark.parametrize("run,key", [
    ("二〇二一", "〇"), ("壹", "壹"), ("拾", "拾"), ("廿", "廿"), ("三5", "5"), ("〇三5", "5"),
    ("x", "x"), ("十\ud800", "\ud800"), ("\U0001d7d9十", "\U0001d7d9"),
])
def test_unknown_characters_raise_key_error(method, run, key):
    nc = NC("t")
    before = dict(vars(nc))
    with pytest.raises(KeyError) as e:
        getattr(nc, method)(run)
    assert e.value.args == (key,)
    assert vars(nc) == before


def test_key_error_comes_from_the_first_piece_read():
    nc = NC("")
    # operate1 reads pieces left to right, operate each piece right to left
    with pytest.raises(KeyError) as e:
        nc.operate1("〇万5")
    assert e.value.args == ("〇",)
    with pytest.raises(KeyError) as e:
        nc.operate1("〇5")
    assert e.value.args == ("5",)


def test_script_changes_tables():
    nc, other = NC(""), NC("")
    nc.number_map["〇"] = 0
    assert nc.operate1("二〇二一") == 5
    with pytest.raises(KeyError):
        other.operate1("二〇二一")
    # the fixed 10000 inside 亿 pieces, unit_map["万"] elsewhere
    nc.unit_map["万"] = 7
    assert nc.operate1("三万零五") == 3 * 7 + 5
    assert nc.operate1("一万亿") == 10000 * 100000000
    assert nc.operate("三万") == 21
    nc.unit_map["亿"] = 2
    assert nc.operate1("三亿五") == 11
    del nc.unit_map["亿"]
    with pytest.raises(KeyError) as e:
        nc.operate1("三亿五")
    assert e.value.args == ("亿",)
    # values used as they are, of any size or type
    nc.unit_map.update({"十": 10 ** 30, "亿": 10 ** 40})
    assert nc.operate1("三十亿") == 3 * 10 ** 70
    nc.number_map["三"] = 2.5
    assert nc.operate1("三十") == 2.5 * 10 ** 30
    nc.number_map = {"一": "a"}
    nc.unit_map = {"十": 3}
    with pytest.raises(TypeError):
        nc.operate("一十")
    # a unit worth 0 still is the unit met
    nc2 = NC("")
    nc2.unit_map["十"] = 0
    assert nc2.operate("三十五") == 5
    # tables replaced by other mappings
    nc2.number_map = {"一": True}
    assert nc2.operate("一一") == 2


def test_int64_overflow_falls_back_to_exact_integers():
    nc = NC("")
    run = "九千" * 3000 + "万" + "九千" * 3000 + "亿" + "九" * 10
    expected = ((9000 * 3000) * 10000 + 9000 * 3000) * 100000000 + 90
    assert nc.operate1(run) == expected
    ref = Reference("")
    for table, key, value in [("unit_map", "千", 2 ** 62), ("number_map", "九", -(2 ** 63))]:
        getattr(nc, table)[key] = value
        getattr(ref, table)[key] = value
        for run in ["九千" * 3 + "万" + "九千九", ("九千" * 3 + "万") * 3 + "亿九千", "九千九千"]:
            assert nc.operate1(run) == ref.operate1(run)
            assert nc.operate(run) == ref.operate(run)


CONVERSIONS = [
    ("", "", []),
    ("我有三个苹果", "我有3个苹果", [(3, 2)]),
    ("三百五十元", "350元", [(350, 0)]),
    ("他今年二十五岁，身高180厘米", "他今年25岁，身高180厘米", [(25, 3), (180, 10)]),
    ("两个人和十五只羊", "2个人和15只羊", [(2, 0), (15, 4)]),
    ("他说两三个", "他说5个", [(5, 2)]),
    ("十一月十一日", "11月11日", [(11, 0), (11, 3)]),
    ("2021年十月份", "2021年10月份", [(2021, 0), (10, 5)]),
    ("十二点零五分", "12点5分", [(12, 0), (5, 3)]),
    ("零下五度", "0下5度", [(0, 0), (5, 2)]),
    ("共有一万二千人", "共有12000人", [(12000, 2)]),
    ("一百二十三亿四千五百万六千七百八十九元", "12345006789元", [(12345006789, 0)]),
    ("亿元", "0元", [(0, 0)]),
    ("5三个", "53个", [(5, 0), (3, 1)]),
    ("１２个", "１２个", [(12, 0)]),
    ("①号", "①号", []),
    ("12三个", "123个", [(12, 0), (3, 2)]),
    # a run that reaches the end of the text
    ("我有三", "我有3", [(3, 2)]),
    ("三", "3", [(3, 0)]),
    ("十万", "100000", [(100000, 0)]),
    ("\ud800三个\udfff٣٤", "\ud8003个\udfff٣٤", [(3, 1), (34, 4)]),
    ("😀十\u0301个𝟗𝟘", "😀10\u0301个𝟗𝟘", [(10, 1), (90, 4)]),
]


@pytest.mark.parametrize("text,converted,pairs", CONVERSIONS)
def test_num_convert3(text, converted, pairs):
    nc = NC(text)
    out = nc.num_convert3()
    assert out == [converted, pairs]
    assert nc.converted_strings == converted and sorted(nc.NumList, key=lambda x: x[1]) == pairs
    assert out[1] is not nc.NumList


@pytest.mark.parametrize("text,key,left,pairs", [
    ("三5个", "5", "", []), ("我有三5个", "5", "我有", []), ("二〇二一年", "〇", "", []),
    ("五个三①个", "①", "5个", [(5, 0)]), ("九十九²", "²", "", []), ("好½", "½", "好", []),
    ("7个壹", "壹", "7个", []), ("拾个", "拾", "", []), ("五个廿", "廿", "5个", [(5, 0)]),
    ("第Ⅻ章", "Ⅻ", "第", []), ("a⑩", "⑩", "a", []), ("三〇", "〇", "", []),
])
def test_num_convert3_key_error_state(text, key, left, pairs):
    nc = NC(text)
    with pytest.raises(KeyError) as e:
        nc.num_convert3()
    assert e.value.args == (key,)
    # what came before the failing run stays; no digit sequence is listed
    assert nc.converted_strings == left and nc.NumList == pairs


def test_accumulation_over_calls():
    nc = NC("买了三个和2个")
    assert nc.num_convert3() == ["买了3个和2个", [(3, 2), (2, 5)]]
    assert nc.num_convert3() == ["买了3个和2个买了3个和2个", [(3, 2), (3, 2), (2, 5), (2, 5)]]
    assert nc.NumList == [(3, 2), (2, 5), (3, 2), (2, 5)]
    nc = NC("三个")
    nc.num_convert3()
    nc.test_strings = "五个"
    assert nc.num_convert3() == ["3个5个", [(3, 0), (5, 0)]]
    # table changes apply to the next call
    nc = NC("〇个")
    nc.number_map["〇"] = 0
    assert nc.num_convert3() == ["0个", [(0, 0)]]


def test_long_digit_sequences():
    digits = "123456789012345678901234567890"
    assert NC("共" + digits + "个").num_convert3()[1] == [(int(digits), 1)]
    limit = sys.get_int_max_str_digits()
    ok = "三个" + "7" * limit
    assert NC(ok).num_convert3()[1][1] == (int("7" * limit), 2)
    nc = NC("三个" + "7" * (limit + 1) + "元")
    with pytest.raises(ValueError, match="Exceeds the limit"):
        nc.num_convert3()
    # the runs were done before the digit sequences were read
    assert nc.converted_strings == "3个" + "7" * (limit + 1) + "元" and nc.NumList == [(3, 0)]


def test_script_rebinds_module_names(monkeypatch):
    import re
    seen = []
    real_compile = re.compile
    assert NC("a1").num_convert3() == ["a1", [(1, 1)]]
    # the re module itself patched: its compile is called
    monkeypatch.setattr(re, "compile", lambda p: seen.append(p) or real_compile("2"))
    assert NC("a12").num_convert3() == ["a12", [(2, 2)]] and seen == [r"\d+"]
    monkeypatch.undo()
    seen.clear()

    class FakeRe:
        @staticmethod
        def compile(p):
            seen.append(p)
            import re
            return re.compile("[a-z]+")

    monkeypatch.setattr(unique, "re", FakeRe, raising=True)
    monkeypatch.setattr(unique, "int", lambda s: "int:" + s, raising=False)
    out = NC("ab三cd").num_convert3()
    assert seen == [r"\d+"] and out == ["ab3cd", [("int:ab", 0), (3, 2), ("int:cd", 3)]]
    monkeypatch.setattr(unique, "str", lambda n: "<%d>" % n, raising=False)
    monkeypatch.setattr(unique, "sorted", lambda xs, key: list(reversed(xs)), raising=False)
    out = NC("三个十").num_convert3()
    assert out == ["<3>个<10>", [(10, 2), (3, 0)]]


def test_re_forgeries(monkeypatch):
    # What re is, or what its functions run, changed by a script: the digit
    # sequences follow the change, as in the plain-Python form.
    import re
    import types
    from reference import unique as reference_module

    real_compile, real_inner = re.compile, re._compile
    text = "ab三cd١٢x3"

    def single(pattern):
        return r"\d" if pattern == r"\d+" else pattern

    # code that re.compile runs with re's globals, one of them put there
    forged = {}
    exec("def compile(pattern, flags=0):\n    return _compile(single(pattern), flags)\n", forged)

    def named_re_module():
        # a module named re whose compile is a function named compile of a module named re
        fake = types.ModuleType("re")
        exec("def compile(pattern, flags=0):\n    return real_compile(single(pattern), flags)\n"
             "def _compile(pattern, flags):\n    return real_compile(pattern, flags)\n", vars(fake))
        fake.real_compile, fake.single = real_compile, single
        for mod in (unique, reference_module):
            monkeypatch.setattr(mod, "re", fake)

    digits = ["ab3cd١٢x3", [(3, 2), (12, 5), (3, 8)]]
    one_by_one = ["ab3cd١٢x3", [(3, 2), (1, 5), (2, 6), (3, 8)]]
    forgeries = [
        (named_re_module, one_by_one),
        (lambda: monkeypatch.setattr(re, "_compile", lambda p, f: real_inner(single(p), f)), one_by_one),
        (lambda: monkeypatch.setattr(re.compile, "__code__", forged["compile"].__code__), one_by_one),
        (lambda: monkeypatch.setattr(re.compile, "__defaults__", (re.ASCII,)), ["ab3cd١٢x3", [(3, 2), (3, 8)]]),
    ]
    monkeypatch.setattr(re, "single", single, raising=False)
    assert NC(text).num_convert3() == digits
    for forge, expected in forgeries:
        forge()
        try:
            assert NC(text).num_convert3() == Reference(text).num_convert3() == expected, forge
        finally:
            monkeypatch.undo()
            monkeypatch.setattr(re, "single", single, raising=False)
    monkeypatch.undo()
    assert NC(text).num_convert3() == digits


def test_script_replaces_builtins(run_py):
    # In a child: with int and sorted replaced, the test runner's own code
    # (warnings filters, 3.13's traceback printer) would break first.
    res = run_py("""
import builtins
from control.unique import Number_Convert as NC
calls = []
real_sorted, real_int = builtins.sorted, builtins.int
NC("三个1").num_convert3()
builtins.sorted = lambda xs, key: calls.append("sorted") or real_sorted(xs, key=key)
builtins.int = lambda s: calls.append("int") or real_int(s)
try:
    out = NC("三个1").num_convert3()
finally:
    builtins.sorted, builtins.int = real_sorted, real_int
print(out, calls)
""")
    assert res.stdout == "['3个1', [(3, 0), (1, 2)]] ['int', 'sorted']\n"


def test_every_builtin_replaced_is_called_as_by_a_def(run_py):
    # Each builtin the steps use, replaced in the module's globals and in
    # builtins: called with the same arguments, in the same order, as by the
    # plain-Python form, and the same results. In a child, as the test
    # runner's own code uses them too.
    res = run_py("""
import builtins, sys
sys.path.insert(0, %r)
from control import unique
from reference import unique as reference

texts = ["三万零五个12", "两亿三千万零七", "一亿零五", "十一个", "三5个"]

def run(cls):
    out = []
    for t in texts:
        try:
            out.append(cls(t).num_convert3())
        except KeyError as e:
            out.append(repr(e))
    out.append(cls("").operate1("三亿二万"))
    return out

for cls in (unique.Number_Convert, reference.Number_Convert):
    run(cls)  # re's cache warm: its own code then calls no builtin
failed = []
for name in ("len", "enumerate", "str", "int", "sorted"):
    real = getattr(builtins, name)
    for where in ("module", "builtins"):
        seen = []
        for mod in (unique, reference):
            log = []
            def fake(*a, **k):
                log.append(repr(a))
                return real(*a, **k)
            place = [mod] if where == "module" else [builtins]
            setattr(place[0], name, fake)
            try:
                out = run(mod.Number_Convert)
            finally:
                if where == "module":
                    delattr(mod, name)
                else:
                    setattr(builtins, name, real)
            seen.append((out, log))
        if seen[0] != seen[1] or not seen[0][1]:
            failed.append((name, where, seen))
print(failed or "ok")
""" % TESTS)
    assert res.stdout == "ok\n"


def test_subclass_and_instance_overrides():
    class Mine(NC):
        def operate(self, num_str):
            return len(num_str) * 100

    assert Mine("").operate1("三万四") == 100 * 10000 + 100
    assert Mine("三十个").num_convert3() == ["200个", [(200, 0)]]
    nc = NC("三十个")
    nc.operate1 = lambda s: -1
    assert nc.num_convert3() == ["-1个", [(-1, 0)]]


def instrumented(base, log):
    """Subclasses of base whose attribute access a script sees, each writing
    what it sees to log; the last two turn so during the first call."""

    def logged_property(name, fresh=False):
        def get(self):
            log.append(("get", name))
            v = self.__dict__["_" + name]
            return list(v) if fresh else v

        def put(self, v):
            log.append(("set", name, v if isinstance(v, str) else None))
            self.__dict__["_" + name] = v

        return property(get, put)

    class NewList(base):  # NumList a property: a new list at each read
        NumList = logged_property("NumList", fresh=True)

    class OneList(base):  # NumList a property over one list
        NumList = logged_property("NumList")

    class Text(base):
        converted_strings = logged_property("converted_strings")

    class Sets(base):
        def __setattr__(self, k, v):
            log.append(("set", k))
            super().__setattr__(k, v)

    class Gets(base):
        def __getattribute__(self, k):
            log.append(("get", k))
            return super().__getattribute__(k)

    class Missing(base):
        def __getattr__(self, k):
            log.append(("missing", k))
            raise AttributeError(k)

    class Slots(base):
        __slots__ = ("converted_strings",)

    def logged_setattr(self, k, v):
        log.append(("set", k))
        object.__setattr__(self, k, v)

    class TurnsAtRun(base):  # the first run's operate1 gives the class its __setattr__
        def operate1(self, s):
            if "__setattr__" not in vars(TurnsAtRun):
                TurnsAtRun.__setattr__ = logged_setattr
            return base.operate1(self, s)

    class Appending(list):
        def append(self, x):
            log.append(("append", x))
            if "NumList" not in vars(TurnsAtAppend):
                TurnsAtAppend.NumList = logged_property("NumList")
                self.owner.__dict__["_NumList"] = self
            super().append(x)

    class TurnsAtAppend(base):  # the first append gives the class a NumList property
        def __init__(self, t):
            super().__init__(t)
            self.NumList = Appending()
            self.NumList.owner = self

    return [NewList, OneList, Text, Sets, Gets, Missing, Slots, TurnsAtRun, TurnsAtAppend]


class Iterating(str):
    """A str that iterates through a method of its own: the general scan."""

    def __iter__(self):
        return str.__iter__(self)


@pytest.mark.parametrize("road", [str, Iterating])
@pytest.mark.parametrize("text", ["ab三十cd二百零五", "三个12个五两", "x三5", "", "7万", "一亿零五个3"])
def test_subclasses_see_the_steps_of_plain_python(road, text):
    # Each read and set the class can see, in order, and every result, the
    # same as the plain-Python form's: the native steps are taken only where
    # nothing can tell them apart.
    seen = []
    for base in (NC, Reference):
        for cls in instrumented(base, log := []):
            nc = cls(road(text))
            results = [outcome(nc.num_convert3), outcome(nc.num_convert3), outcome(nc.operate1, "三万零五"),
                       outcome(nc.operate, "三十"), outcome(nc.operate1, "二〇")]
            fields = dict(object.__getattribute__(nc, "__dict__"))
            seen.append((cls.__name__, results, list(log), fields))
            log.clear()
    half = len(seen) // 2
    for mine, plain in zip(seen[:half], seen[half:]):
        assert mine == plain


def test_native_paths_are_taken(run_py):
    # A call made through the interpreter counts as a frame. At the greatest
    # depth at which a call of operate still runs, operate1 and num_convert3
    # run too only if they call nothing through the interpreter (not
    # self.operate, self.operate1 or re.compile): that is, on their native
    # paths. The same measure sees the general path where it must be taken.
    res = run_py(r"""
import sys, types
from control import unique
sys.setrecursionlimit(150)

def deepest(f):
    def down(n):
        return down(n - 1) if n else f()
    n = 0
    while True:
        try:
            down(n)
        except RecursionError:
            return n
        n += 1

def depths(cls):
    nc = cls("我有三个12苹果")
    def nc3():
        nc.converted_strings, nc.NumList = "", []
        return nc.num_convert3()
    return [deepest(lambda: nc.operate("三")), deepest(lambda: nc.operate1("三万零五")), deepest(nc3)]

class Plain(unique.Number_Convert):
    pass
class Shared(unique.Number_Convert):
    NumList = None  # a class attribute that is no descriptor
class Counting(unique.Number_Convert):
    def operate(self, s):
        return unique.Number_Convert.operate(self, s)
for cls in (unique.Number_Convert, Plain, Shared):
    d = depths(cls)
    assert d[0] == d[1] == d[2], (cls, d)
d = depths(Counting)
assert d[1] < d[0] and d[2] < d[0], d
# a forged re: the digit sequences go through re.compile
re_named = types.ModuleType("re")
re_named.compile = sys.modules["re"].compile
unique.re = re_named
d = depths(unique.Number_Convert)
assert d[0] == d[1] > d[2], d
print("ok")
""")
    assert res.stdout == "ok\n"


def test_fields_of_other_types():
    nc = NC("三个")
    nc.converted_strings = []
    nc.num_convert3()
    assert nc.converted_strings == ["3", "个"]
    nc = NC("三个")
    nc.NumList = None
    with pytest.raises(AttributeError):
        nc.num_convert3()
    assert nc.converted_strings == "3"


def test_str_subclass_scans_in_linear_time(run_py):
    # many runs in a str subclass: done in one pass, like a str
    run_py("""
import time
from control import unique
class S(str):
    pass
t = "三个" * 200000
# Side by side with a plain str, best of two each, so that a busy machine
# slows both: one pass costs about the same, a pass per run hundreds of times
# more.
def cost(text):
    best = None
    for _ in range(2):
        t0 = time.perf_counter()
        out = unique.Number_Convert(text).num_convert3()
        d = time.perf_counter() - t0
        best = d if best is None else min(best, d)
    return best, out
plain, expected = cost(t)
sub, out = cost(S(t))
assert sub < 4 * plain + 0.5, (sub, plain)
assert out == expected
""")


@pytest.mark.parametrize("value,exc", [(None, TypeError), (5, TypeError), (b"12", AttributeError),
                                       (["三", "个"], TypeError), (("十", "五"), TypeError)])
def test_text_that_is_not_a_string(value, exc):
    nc = NC(value)
    with pytest.raises(exc):
        nc.num_convert3()
