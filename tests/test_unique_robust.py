"""Texts of every kind through control.unique, each batch in its own interpreter
so that a crash shows as a failure: the module against its plain-Python form
(tests/reference/unique.py) on a seeded corpus, long texts, and the digit limit."""

PRELUDE = r'''
import random, sys, time
sys.setrecursionlimit(10000)
from support import outcome
from control import unique
from reference import unique as ref

NUMERALS = list("零一二两三四五六七八九")
UNITS = list("十百千万亿")
POOLS = [
    NUMERALS, UNITS, list("万亿"),
    list("〇壹拾廿½Ⅻ⑩①²参⁵") + ["\U00010107", "\U00012400", "\U0001F101"],  # numeric, in neither table
    list("0123456789"), list("０１２３４５６７８９"), list("٠١٢٣٤٥٦٧٨٩"), list("०१२३४५६७८९"),
    [chr(0x1D7CE + i) for i in range(10)],    # mathematical digits (not in the BMP)
    list("abcXYZ ,.;"), list("个点年人元月日岁的"), ["😀", "👍🏽", "\u0301", "\u20e3", "\ufe0f"],
    ["\ud800", "\udbff", "\udc00", "\udfff"],  # lone surrogates
]

def text(rng, n):
    return "".join(rng.choice(rng.choice(POOLS)) for _ in range(n))

def kind(r):
    """An outcome without the words of errors other than a missing key."""
    return r if r[0] in ("ok", "KeyError") else (r[0], None)

def same(t, setup=None, classes=(unique.Number_Convert, ref.Number_Convert)):
    results = []
    for cls in classes:
        nc = cls(t)
        if setup:
            setup(nc)
        r = kind(outcome(nc.num_convert3))
        r2 = kind(outcome(nc.num_convert3))
        results.append((r, r2, vars(nc).get("converted_strings"), vars(nc).get("NumList")))
        if isinstance(t, str):
            results.append((kind(outcome(nc.operate1, t)), kind(outcome(nc.operate, t))))
    half = len(results) // 2
    assert results[:half] == results[half:], (t, results)
'''


def test_corpus_matches_plain_python(run_py):
    run_py(PRELUDE + r'''
rng = random.Random(20261214)
for i in range(12000):
    same(text(rng, rng.choice([0, 1, 2, 3, 5, 8, 13, 40])))
# runs only: the values of numeral texts of every shape
for i in range(6000):
    same("".join(rng.choice(rng.choice([NUMERALS, UNITS, NUMERALS + UNITS])) for _ in range(rng.randint(1, 30))))
# tables a script changed, texts that are not strings, fields of other types
def huge(nc):
    nc.unit_map["亿"] = 10 ** 30
    nc.number_map["〇"] = 0
def floats(nc):
    nc.number_map["五"] = 0.5
def no_units(nc):
    nc.unit_map = {}
def list_field(nc):
    nc.converted_strings = []
def negative(nc):
    nc.number_map["五"] = -5
    nc.unit_map["千"] = -(2 ** 62)
for setup in (huge, floats, no_units, list_field, negative):
    for i in range(1000):
        same(text(rng, rng.randint(0, 20)), setup)
for t in (None, 5, 2.5, b"12", ["三", "个"], ("十", "五", "x"), ["三", 5], "", "两"):
    same(t)

# str subclasses: plain, and one that slices its own way
class S(str):
    pass
class Odd(str):
    def __getitem__(self, k):
        return str.__getitem__(self, k) + "十"
for i in range(500):
    t = text(rng, rng.randint(0, 20))
    same(S(t))
    same(Odd(t))

# a subclass whose operate1 looks at the fields mid-call and changes a table
def spying(base):
    class Spy(base):
        def operate1(self, s):
            self.seen.append((self.converted_strings, list(self.NumList)))
            self.number_map["一"] = self.number_map["一"] + 1
            return base.operate1(self, s)
    return Spy
def seen(nc):
    nc.seen = []
spies = (spying(unique.Number_Convert), spying(ref.Number_Convert))
for i in range(1000):
    same(text(rng, rng.randint(0, 20)), seen, spies)
# subclasses whose attribute access a script sees: every read and set the same
from test_unique import Iterating, instrumented
for i in range(300):
    t = text(rng, rng.randint(0, 12))
    seen = []
    for base in (unique.Number_Convert, ref.Number_Convert):
        log = []
        for road in (str, Iterating):
            for cls in instrumented(base, log):
                nc = cls(road(t))
                seen.append((kind(outcome(nc.num_convert3)), kind(outcome(nc.operate1, t)), list(log)))
                log.clear()
    assert seen[:len(seen) // 2] == seen[len(seen) // 2:], t
# module names a script rebinds: str, int, sorted, re
import re as real_re
class FakeRe:
    @staticmethod
    def compile(p):
        return real_re.compile(p + "|[a-c]+")
for mod in (unique, ref):
    mod.str = lambda n: "<%r>" % (n,)
    mod.int = lambda s: ("int", s)
    mod.sorted = lambda xs, key: sorted(xs, key=key, reverse=True)
for i in range(500):
    same(text(rng, rng.randint(0, 20)))
for mod in (unique, ref):
    mod.re = FakeRe
for i in range(500):
    same(text(rng, rng.randint(0, 20)))
''')


def test_values_at_the_edge_of_64_bits(run_py):
    # Tables a script set to values near the limits of 64-bit words: each
    # result just inside, at, or just past them is exact, wherever the sums
    # and products cross, and a KeyError comes from the same character.
    run_py(PRELUDE + r'''
rng = random.Random(63)
EDGES = [2 ** 63 - 1, 2 ** 63, -(2 ** 63), -(2 ** 63) - 1, 2 ** 62, -(2 ** 62), 2 ** 31, 3037000499, 3037000500,
         -3037000500, 10 ** 18, 9 * 10 ** 18, 1, 0, -1]
def near(nc):
    for table, keys in (("number_map", NUMERALS), ("unit_map", UNITS)):
        for k in rng.sample(keys, rng.randint(1, 3)):
            getattr(nc, table)[k] = rng.choice(EDGES) + rng.randint(-2, 2)
def runs(n):
    return "".join(rng.choice(rng.choice([NUMERALS, UNITS, list("万亿"), list("拾5")])) for _ in range(n))
for i in range(3000):
    state = rng.getstate()
    t = runs(rng.randint(1, 12))
    def setup(nc):
        rng.setstate(state)
        near(nc)
    same(t, setup)
    same("个" + t + "个" + t[::-1], setup)
# the constructed tables: values up to and past 2**63 from long runs
for t in ("九千九百九十九万九千九百九十九亿" * k + "九" for k in range(1, 5)):
    same(t)
    same("共" + t + "元")
''')


def test_long_texts_are_linear(run_py):
    res = run_py(PRELUDE + r'''
rng = random.Random(7)
base = "".join(rng.choice(rng.choice(POOLS[4:])) + "个" + rng.choice(["三", "二十五", "一万二千", ""]) + "个"
               for _ in range(2000))
def timed(t, rounds):
    # The process's own CPU time: on a busy machine the wall clock also
    # counts the time other processes had the core.
    best = None
    for _ in range(rounds):
        nc = unique.Number_Convert(t)
        t0 = time.process_time()
        out = nc.num_convert3()
        dt = time.process_time() - t0
        best = dt if best is None else min(best, dt)
    return best, out
small = base * 50                      # about 10**6 characters
big = small * 10                       # about 10**7
ts, outs = timed(small, 5)
tb, outb = timed(big, 2)
assert outb[0] == outs[0] * 10 and len(outb[1]) == 10 * len(outs[1])
# the same as the plain-Python form on a slice of it
same(base)
print(len(big), ts, tb, tb / ts)
import os
# Under AddressSanitizer the instrumented allocator's quarantine, not the
# scan, sets the time of a 10**7 text: the ratio says nothing there.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    # Ten times the text: a scan that is quadratic anywhere takes 100 times
    # as long; a linear one 10 times, and up to about 30 on a busy machine,
    # where the larger text also waits for memory the others share.
    assert tb / ts < 50, (ts, tb)
# the empty text and a 10**7 text without numerals
assert unique.Number_Convert("").num_convert3() == ["", []]
plain = "好" * 10 ** 7
assert unique.Number_Convert(plain).num_convert3() == [plain, []]
''', timeout=120)
    assert res.returncode == 0


def test_every_numeral_repeated(run_py):
    run_py(PRELUDE + r'''
n = 10 ** 6
for ch in NUMERALS + UNITS:
    for t in [ch * n, (ch + "个") * (n // 2)] + [(ch + u) * (n // 2) for u in UNITS]:
        nc = unique.Number_Convert(t)
        out = nc.num_convert3()
        assert type(out[1][0][0]) is int
# values checked against the plain-Python form on shorter ones
m = 2000
for ch in NUMERALS + UNITS:
    for t in (ch * m, (ch + "千") * m, (ch + "万") * m, (ch + "亿") * m, (ch + "千万") * m,
              (ch + "千亿") * m, (ch + "个") * m):
        same(t)
''', timeout=120)


def test_digit_sequences_around_the_limit(run_py):
    run_py(PRELUDE + r'''
limit = sys.get_int_max_str_digits()
for k in (limit - 1, limit):
    same("三个" + "9" * k + "元")
same("三个" + "9" * (limit + 1) + "元")
nc = unique.Number_Convert("x" + "١" * (limit + 1))
try:
    nc.num_convert3()
    raise AssertionError("no error")
except ValueError as e:
    assert "Exceeds the limit" in str(e)
sys.set_int_max_str_digits(0)
big = "7" * 50000
assert unique.Number_Convert("共" + big + "个").num_convert3()[1] == [(int(big), 1)]
# a run value past the limit only comes from tables a script made huge
sys.set_int_max_str_digits(640)
def huge(nc):
    nc.unit_map["亿"] = 10 ** 700
same("三亿个", huge)
''')


def test_signal_handlers_during_a_long_scan(run_py):
    run_py(r'''
import re, signal
from control import unique
# long enough for a 5 ms alarm to land inside the call, short enough for a
# busy machine
n = 3 * 10 ** 5
# a handler that changes a table: later runs use the new value
nc = unique.Number_Convert("个三" * n)
def change(sig, frame):
    nc.number_map["三"] = 7
signal.signal(signal.SIGALRM, change)
signal.setitimer(signal.ITIMER_REAL, 0.005)
out = nc.num_convert3()
signal.setitimer(signal.ITIMER_REAL, 0)
m = re.fullmatch("(个3)*(个7)*", out[0])
assert m and out[0].count("7") > 0, out[0][:50]
assert [v for v, _ in out[1]] == [int(c) for c in out[0][1::2]]
# Ctrl-C: the call ends soon, with the fields up to where it stopped. On a
# busy machine the alarm can come before the call starts: that try is redone.
signal.signal(signal.SIGALRM, signal.default_int_handler)
for _ in range(20):
    nc = unique.Number_Convert("个三" * n)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        nc.num_convert3()
        raise AssertionError("not interrupted")
    except KeyboardInterrupt:
        pass
    done = len(nc.NumList)
    if done:
        break
assert 0 < done < n and nc.converted_strings == "个3" * done
''')


def test_endless_recursion_through_the_methods(run_py):
    run_py(r'''
from control import unique
class Again(unique.Number_Convert):
    def operate1(self, s):
        return Again(self.test_strings).num_convert3()
class Deeper(unique.Number_Convert):
    def operate(self, s):
        return self.operate1(s + "万")
for call in (lambda: Again("三个").num_convert3(), lambda: Deeper("").operate1("三")):
    try:
        call()
        raise AssertionError("no error")
    except RecursionError:
        pass
''')
