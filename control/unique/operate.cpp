// control.unique: operate and operate1, the value of one run of numerals.
//
// The fast path works on the string's code points and on 64-bit integers; it
// is taken only where it gives exactly what the general path (the same steps
// on interpreter objects) gives, and falls back to it otherwise.
#include "unique.h"

namespace unique {
namespace {

// Exact steps on 64-bit integers: false when the result leaves 64 bits.
// The compilers that have them use their overflow builtins, the others
// the same test written out; both give the same answers.
inline bool add(int64_t& a, int64_t b) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &a);
#else
  if (b > 0 ? a > INT64_MAX - b : a < INT64_MIN - b) return false;
  a += b;
  return true;
#endif
}
inline bool mul(int64_t a, int64_t b, int64_t& r) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &r);
#else
  if (a == 0 || b == 0) {
    r = 0;
    return true;
  }
  const bool neg = (a < 0) != (b < 0);
  const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (ua > limit / ub) return false;
  const uint64_t m = ua * ub;
  r = !neg ? static_cast<int64_t>(m) : m == uint64_t(1) << 63 ? INT64_MIN : -static_cast<int64_t>(m);
  return true;
#endif
}

// unit_map[ch]; null, with `bad` set to ch, where the lookup raises KeyError.
const int64_t* unit_of(const Tables& tb, Py_UCS4 ch, Py_UCS4& bad) {
  const int64_t* u = tb.units().find(ch);
  if (!u) bad = ch;
  return u;
}

Fast operate_fast(const Text& t, Py_ssize_t b, Py_ssize_t e, const Tables& tb, int64_t& out, Py_UCS4& bad) {
  int64_t num = 0;
  int64_t unit = 1;  // no unit yet: a digit counts once
  for (Py_ssize_t i = e - 1; i >= b; --i) {
    const Py_UCS4 ch = t.at(i);
    if (const int64_t* d = tb.digits().find(ch)) {
      int64_t p;
      if (!mul(*d, unit, p) || !add(num, p)) return Fast::general;
      continue;
    }
    const int64_t* u = unit_of(tb, ch, bad);
    if (!u) return Fast::key_error;
    if (i != b)
      unit = *u;
    else if (!add(num, *u))
      return Fast::general;
  }
  out = num;
  return Fast::ok;
}

bool has(const Text& t, Py_ssize_t b, Py_ssize_t e, Py_UCS4 ch) {
  for (Py_ssize_t i = b; i < e; ++i)
    if (t.at(i) == ch) return true;
  return false;
}

// The parts of [b, e) split at every `sep`, empty ones included (as
// str.split(sep)), each read by part(from, to, value, bad); the part of index
// 0 multiplied by `first`, or by unit_map[first_unit] when first_unit is set,
// the others by 1; their sum.
template <typename Part>
Fast split_sum(const Text& t, Py_ssize_t b, Py_ssize_t e, Py_UCS4 sep, int64_t first, Py_UCS4 first_unit,
               const Tables& tb, const Part& part, int64_t& out, Py_UCS4& bad) {
  int64_t total = 0;
  bool at_first = true;
  Py_ssize_t from = b;
  for (Py_ssize_t i = b; i <= e; ++i) {
    if (i < e && t.at(i) != sep) continue;
    int64_t v;
    const Fast r = part(from, i, v, bad);
    if (r != Fast::ok) return r;
    if (at_first) {
      int64_t factor = first;
      if (first_unit) {
        const int64_t* u = unit_of(tb, first_unit, bad);
        if (!u) return Fast::key_error;
        factor = *u;
      }
      if (!mul(v, factor, v)) return Fast::general;
      at_first = false;
    }
    if (!add(total, v)) return Fast::general;
    from = i + 1;
  }
  out = total;
  return Fast::ok;
}

// ---- the same steps on interpreter objects ----------------------------------

bool in(py::handle container, py::handle x) { return ctl::contains(container, x); }
py::object call_method(py::handle o, const char* name, py::handle a) { return o.attr(name)(a); }

// An index that enumerate gave: counted here while enumerate is the
// interpreter's own, else the object the module's enumerate gave.
struct Index {
  Py_ssize_t i = 0;
  py::handle obj;
  bool is_zero() const { return obj ? ctl::eq(obj, 0) : i == 0; }
};

// `for index, item in enumerate(x)`, with the enumerate the module sees.
template <typename Step>
void enumerated(const OwnBuiltins& own, py::handle x, const Step& step) {
  Index index;
  if (own.enumerate) {
    for (py::handle item : x) {
      step(index, item);
      ++index.i;
    }
    return;
  }
  for (py::handle pair : ctl::builtin("enumerate")(x)) {
    std::vector<py::object> ab = ctl::unpack(pair, 2);
    index.obj = ab[0];
    step(index, ab[1]);
  }
}

// len(x) as a Python int, with the len the module sees.
py::object length(const OwnBuiltins& own, py::handle x) {
  if (!own.len) return ctl::len(x);
  const Py_ssize_t n = PyObject_Size(x.ptr());
  if (n < 0) ctl::raise();
  return from_i64(n);
}

// `len(x) > 1`, counted in C while len is the interpreter's own.
bool several(const OwnBuiltins& own, py::handle x) {
  if (!own.len) return ctl::compare(ctl::len(x), py::int_(1), Py_GT);
  const Py_ssize_t n = PyObject_Size(x.ptr());
  if (n < 0) ctl::raise();
  return n > 1;
}

py::object operate_general(py::handle self, py::handle num_str, const OwnBuiltins& own) {
  py::object num = py::int_(0);
  py::object unit = py::int_(1);
  const py::int_ one(1);
  py::object rev = item(num_str, steal(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
  enumerated(own, rev, [&](const Index& index, py::handle ch) {
    if (in(self.attr("number_map"), ch)) {
      num = add_obj(num, mul_obj(item(self.attr("number_map"), ch), unit));
      return;
    }
    bool inner;
    if (own.counting()) {
      const Py_ssize_t n = PyObject_Size(num_str.ptr());
      if (n < 0) ctl::raise();
      inner = index.i != n - 1;
    } else {
      const py::object i = index.obj ? py::reinterpret_borrow<py::object>(index.obj) : from_i64(index.i);
      inner = ctl::compare(i, length(own, num_str) - one, Py_NE);
    }
    if (inner)
      unit = item(self.attr("unit_map"), ch);
    else
      num = add_obj(num, item(self.attr("unit_map"), ch));
  });
  return num;
}

py::object operate1_general(py::handle self, py::handle strings, const OwnBuiltins& own) {
  const py::str yi("亿"), wan("万");
  const py::int_ one(1);
  if (in(strings, yi)) {
    py::object total = py::int_(0);
    enumerated(own, call_method(strings, "split", yi), [&](const Index& index0, py::handle piece) {
      py::object num = py::int_(0);
      py::object parts = call_method(piece, "split", wan);
      if (several(own, parts)) {
        enumerated(own, parts, [&](const Index& index, py::handle part) {
          py::object v = call_method(self, "operate", part);
          num = add_obj(num, mul_obj(v, index.is_zero() ? py::object(py::int_(10000)) : py::object(one)));
        });
      } else {
        num = add_obj(num, call_method(self, "operate", piece));
      }
      total = add_obj(total, mul_obj(num, index0.is_zero() ? item(self.attr("unit_map"), yi) : py::object(one)));
    });
    return total;
  }
  if (in(strings, wan)) {
    py::object total = py::int_(0);
    enumerated(own, call_method(strings, "split", wan), [&](const Index& index, py::handle part) {
      py::object v = call_method(self, "operate", part);
      total = add_obj(total, mul_obj(v, index.is_zero() ? item(self.attr("unit_map"), wan) : py::object(one)));
    });
    return total;
  }
  return call_method(self, "operate", strings);
}

// The fast path where `native` (a plain str on a plain instance) and the
// tables are plain, its KeyError set and null returned; else the same steps
// on interpreter objects.
using FastStep = Fast (*)(const Text&, Py_ssize_t, Py_ssize_t, const Tables&, int64_t&, Py_UCS4&);
using GeneralStep = py::object (*)(py::handle, py::handle, const OwnBuiltins&);

py::object fast_or_general(py::handle self, py::handle s, bool native, FastStep fast, GeneralStep general,
                           const State& st, const OwnBuiltins& own) {
  if (native) {
    Tables tb;
    Text t(s);
    if (tb.load(self, st)) {
      int64_t v = 0;
      Py_UCS4 bad = 0;
      const Fast r = fast(t, 0, t.n, tb, v, bad);
      if (r == Fast::ok) return from_i64(v);
      if (r == Fast::key_error) {
        set_key_error(bad);
        return py::object();
      }
    }
  }
  return general(self, s, own);
}

}  // namespace

void set_key_error(Py_UCS4 ch) {
  PyObject* key = PyUnicode_FromOrdinal(static_cast<int>(ch));
  if (!key) return;
  // Wrapped in a tuple, as dict lookups do, so the key is args[0] as itself.
  PyObject* args = PyTuple_Pack(1, key);
  Py_DECREF(key);
  if (!args) return;
  PyErr_SetObject(PyExc_KeyError, args);
  Py_DECREF(args);
}

Fast operate1_fast(const Text& t, Py_ssize_t b, Py_ssize_t e, const Tables& tb, int64_t& out, Py_UCS4& bad) {
  auto operate = [&](Py_ssize_t from, Py_ssize_t to, int64_t& v, Py_UCS4& k) {
    return operate_fast(t, from, to, tb, v, k);
  };
  if (!has(t, b, e, kYi)) {
    if (has(t, b, e, kWan)) return split_sum(t, b, e, kWan, 1, kWan, tb, operate, out, bad);
    return operate(b, e, out, bad);
  }
  // one piece between 亿s: its 万-parts, the first times a fixed 10000
  auto piece = [&](Py_ssize_t from, Py_ssize_t to, int64_t& v, Py_UCS4& k) {
    return has(t, from, to, kWan) ? split_sum(t, from, to, kWan, 10000, 0, tb, operate, v, k) : operate(from, to, v, k);
  };
  return split_sum(t, b, e, kYi, 1, kYi, tb, piece, out, bad);
}

void def_operate(ctl::ClassBuilder& cls, const StatePtr& state) {
  cls.def("operate", {arg("num_str")}, [state](Call& c) {
    py::handle self = c.self(), s = c.arg("num_str");
    const OwnBuiltins own = own_builtins(c, *state);
    const bool native = PyUnicode_CheckExact(s.ptr()) && plain_instance(self, *state) && own.counting();
    return fast_or_general(self, s, native, operate_fast, operate_general, *state, own);
  });

  cls.def("operate1", {arg("strings")}, [state](Call& c) {
    // natively only while self.operate is still this module's own
    const State& st = *state;
    py::handle self = c.self(), s = c.arg("strings");
    const OwnBuiltins own = own_builtins(c, st);
    const bool native = PyUnicode_CheckExact(s.ptr()) && plain_instance(self, st) &&
                        own_method(self, st.operate, st.own_operate) && own.counting();
    return fast_or_general(self, s, native, operate1_fast, operate1_general, st, own);
  });
}

}  // namespace unique
