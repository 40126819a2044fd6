// control.unique: Chinese numerals in a text, found and turned into numbers.
//
// Everything is computed with the interpreter's objects and rules. The fast
// paths below work on the string's code points and on 64-bit integers; each
// one is taken only where it gives exactly what the general path (the same
// steps on interpreter objects) gives, and falls back to it otherwise: texts
// that are not plain str, tables that are not plain dicts of str -> int,
// methods or builtins a script replaced, values that outgrow 64 bits.
// A KeyError of a fast path is set, not thrown: a script that meets many
// unknown numerals would otherwise pay for C++ unwinding at each.
#include "ctl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {


constexpr Py_UCS4 kYi = U'亿';
constexpr Py_UCS4 kWan = U'万';
constexpr Py_UCS4 kLiang = U'两';

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Names the hot paths look up, interned once when the module loads and kept
// by the methods' bodies; with the two tables as constructed, which each new
// instance gets a copy of.
struct Names {
  py::object digits, units;
  py::object empty = steal(PyUnicode_New(0, 0));
  py::object test_strings = intern("test_strings"), converted_strings = intern("converted_strings"),
             number_map = intern("number_map"), unit_map = intern("unit_map"), NumList = intern("NumList"),
             operate = intern("operate"), operate1 = intern("operate1"), re = intern("re"),
             str = intern("str"), int_ = intern("int"), sorted = intern("sorted"),
             compile = intern("compile"), name = intern("__name__");
  static py::object intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }
};
using NamesPtr = std::shared_ptr<const Names>;

py::object attr_of(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

// The interpreter's str.isnumeric, str.isdigit and str.isdecimal of one
// character, from its own database, kept as flags by blocks of 256 code
// points the first time a block is met (plain bytes, never changed after).
enum : uint8_t { kNumeric = 1, kDigit = 2, kDecimal = 4 };
std::unique_ptr<uint8_t[]> char_blocks[0x110000 >> 8];

inline uint8_t char_flags(Py_UCS4 ch) {
  if (ch > 0x10FFFF) return 0;  // no str holds one; kept out of the table all the same
  std::unique_ptr<uint8_t[]>& block = char_blocks[ch >> 8];
  if (!block) {
    block.reset(new uint8_t[256]);
    const Py_UCS4 base = ch & ~Py_UCS4(0xFF);
    for (Py_UCS4 i = 0; i < 256; ++i) {
      const Py_UCS4 c = base + i;
      block[i] = static_cast<uint8_t>((Py_UNICODE_ISNUMERIC(c) ? kNumeric : 0) |
                                      (Py_UNICODE_ISDIGIT(c) ? kDigit : 0) |
                                      (Py_UNICODE_ISDECIMAL(c) ? kDecimal : 0));
    }
  }
  return block[ch & 0xFF];
}

inline bool is_decimal(Py_UCS4 ch) { return char_flags(ch) & kDecimal; }

// A str's code points, read in place (lone surrogates included).
struct Text {
  int kind = PyUnicode_1BYTE_KIND;
  const void* data = nullptr;
  Py_ssize_t n = 0;
  explicit Text(py::handle s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s.ptr()) < 0) throw py::error_already_set();
#endif
    kind = PyUnicode_KIND(s.ptr());
    data = PyUnicode_DATA(s.ptr());
    n = PyUnicode_GET_LENGTH(s.ptr());
  }
  Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// Sets the KeyError of a dict lookup of ch.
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

py::object from_i64(int64_t v) { return steal(PyLong_FromLongLong(static_cast<long long>(v))); }

// Decimal digits of v into buf (at least 20 bytes), as str() writes an int;
// returns where they start.
char* decimal(int64_t v, char* end) {
  const bool neg = v < 0;
  uint64_t m = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m);
  if (neg) *--p = '-';
  return p;
}

// ---- the two tables, when they are plain ---------------------------------------

// One table: code point -> value, as a small open-addressed hash kept in
// place (it is filled anew at every call where the interpreter keeps no dict
// versions). A table of more entries than it holds is left to the general path.
class Table {
 public:
  void clear() {
    for (uint32_t& k : keys_) k = kEmpty;
    size_ = 0;
  }
  bool add(Py_UCS4 ch, int64_t value) {
    uint32_t i = slot(ch);
    while (keys_[i] != kEmpty) i = (i + 1) & kMask;  // keys of a dict are distinct
    if (++size_ > kCap / 2) return false;             // always a free slot: lookups end
    keys_[i] = ch;
    values_[i] = value;
    return true;
  }
  const int64_t* find(Py_UCS4 ch) const {
    for (uint32_t i = slot(ch);; i = (i + 1) & kMask) {
      if (keys_[i] == ch) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint32_t kCap = 64, kMask = kCap - 1;
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;  // no code point
  static uint32_t slot(Py_UCS4 ch) { return (ch * 0x9E3779B1u) >> 26; }
  uint32_t keys_[kCap];
  int64_t values_[kCap];
  uint32_t size_ = 0;
};

// A dict of str keys and int values that fit 64 bits: a lookup of a
// one-character key then runs no interpreter code, so it can be done here.
bool parse_table(PyObject* d, Table& out) {
  out.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k) || !PyLong_CheckExact(v)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(k) < 0) throw py::error_already_set();
#endif
    if (PyUnicode_GET_LENGTH(k) != 1) continue;  // never equal to one character
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!out.add(PyUnicode_READ_CHAR(k, 0), x)) return false;
  }
  return true;
}

// The two tables as constructed, in their insertion order.
struct Numeral {
  Py_UCS4 ch;
  long long value;
};
const Numeral kDigits[] = {{U'零', 0}, {U'一', 1}, {U'二', 2}, {U'两', 2}, {U'三', 3}, {U'四', 4},
                           {U'五', 5}, {U'六', 6}, {U'七', 7}, {U'八', 8}, {U'九', 9}};
const Numeral kUnits[] = {{U'十', 10}, {U'百', 100}, {U'千', 1000}, {U'万', 10000}, {U'亿', 100000000}};

// The same, parsed (plain numbers, made once).
const Table& made_table(int role) {
  static const Table digits = [] {
    Table t;
    t.clear();
    for (const auto& d : kDigits) t.add(d.ch, d.value);
    return t;
  }();
  static const Table units = [] {
    Table t;
    t.clear();
    for (const auto& u : kUnits) t.add(u.ch, u.value);
    return t;
  }();
  return role == 0 ? digits : units;
}

// Parsed tables by dict version: a version stands for one state of one dict
// (a new dict, any change), so a hit is that very content.
struct CachedTable {
  uint64_t version = 0;
  const Table* table = nullptr;  // null: not plain
  Table own;
};
CachedTable table_cache[2][64];  // by role: digits, units

CachedTable* cache_slot(uint64_t version, int role) {
  return version ? &table_cache[role][(version ^ (version >> 7)) & 63] : nullptr;
}

// A dict the constructor just made: its table is known without reading it.
void remember_made(py::handle d, int role) {
  const uint64_t version = ctl::dict_version(d);
  if (CachedTable* slot = cache_slot(version, role)) {
    slot->version = version;
    slot->table = &made_table(role);
  }
}

// Whether d holds the very entries of `made` (the same key and value
// objects in the same order), as a copy of it that nobody changed does.
bool same_entries(PyObject* d, PyObject* made) {
  if (PyDict_GET_SIZE(d) != PyDict_GET_SIZE(made)) return false;
  Py_ssize_t i = 0, j = 0;
  PyObject *k1, *v1, *k2, *v2;
  while (PyDict_Next(d, &i, &k1, &v1)) {
    if (!PyDict_Next(made, &j, &k2, &v2) || k1 != k2 || v1 != v2) return false;
  }
  return true;
}

// The table, or null when it is not plain.
const Table* load_table(py::handle d, int role, Table& scratch, const Names& nm) {
  if (!PyDict_CheckExact(d.ptr())) return nullptr;
  const uint64_t version = ctl::dict_version(d);
  CachedTable* slot = cache_slot(version, role);
  if (slot && slot->version == version) return slot->table;
  // Copies of the tables made at load that nobody changed, where the
  // interpreter keeps no versions (or the slot was taken since).
  if (same_entries(d.ptr(), (role == 0 ? nm.digits : nm.units).ptr())) return &made_table(role);
  if (!slot) return parse_table(d.ptr(), scratch) ? &scratch : nullptr;
  slot->version = 0;
  slot->table = parse_table(d.ptr(), slot->own) ? &slot->own : nullptr;
  slot->version = version;
  return slot->table;
}

struct Tables {
  const Table* digits_ = nullptr;
  const Table* units_ = nullptr;
  Table scratch_digits, scratch_units;
  const Table& digits() const { return *digits_; }
  const Table& units() const { return *units_; }
  // Read from the instance now, as the methods do at every call. A field
  // that cannot be read leaves the run to the general path, which reads it
  // where the steps do (a run of digits only never reads unit_map).
  bool load(py::handle self, const Names& nm) {
    return load_from(self, nm, nm.number_map, 0, scratch_digits, digits_) &&
           load_from(self, nm, nm.unit_map, 1, scratch_units, units_);
  }

 private:
  static bool load_from(py::handle self, const Names& nm, py::handle name, int role, Table& scratch,
                        const Table*& out) {
    PyObject* d = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!d) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    out = load_table(py::reinterpret_steal<py::object>(d), role, scratch, nm);
    return out != nullptr;
  }
};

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

// What a fast path came to: the value; a value that left 64 bits (the caller
// starts over on interpreter integers: nothing has changed, nothing was
// run); or the KeyError of the character `bad`, which the steps on
// interpreter objects would raise at the same point.
enum class Fast { ok, general, key_error };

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

// ---- the same steps on interpreter objects ----------------------------------

py::object add_obj(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
py::object mul_obj(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
bool in(py::handle container, py::handle x) { return ctl::contains(container, x); }
py::object call_method(py::handle o, const char* name, py::handle a) {
  return o.attr(name)(a);
}

py::object operate_general(py::handle self, py::handle num_str) {
  py::object num = py::int_(0);
  py::object unit = py::int_(1);
  py::object rev = item(num_str, steal(PySlice_New(nullptr, nullptr, py::int_(-1).ptr())));
  Py_ssize_t index = 0;
  for (py::handle ch : rev) {
    if (in(self.attr("number_map"), ch)) {
      num = add_obj(num, mul_obj(item(self.attr("number_map"), ch), unit));
    } else {
      Py_ssize_t n = PyObject_Size(num_str.ptr());
      if (n < 0 && PyErr_Occurred()) throw py::error_already_set();
      if (index != n - 1)
        unit = item(self.attr("unit_map"), ch);
      else
        num = add_obj(num, item(self.attr("unit_map"), ch));
    }
    ++index;
  }
  return num;
}

py::object operate1_general(py::handle self, py::handle strings) {
  const py::str yi("亿"), wan("万");
  const py::int_ one(1);
  if (in(strings, yi)) {
    py::object total = py::int_(0);
    Py_ssize_t index0 = 0;
    for (py::handle piece : call_method(strings, "split", yi)) {
      py::object num = py::int_(0);
      py::object parts = call_method(piece, "split", wan);
      Py_ssize_t n = PyObject_Size(parts.ptr());
      if (n < 0) throw py::error_already_set();
      if (n > 1) {
        Py_ssize_t index = 0;
        for (py::handle part : parts) {
          py::object v = call_method(self, "operate", part);
          num = add_obj(num, mul_obj(v, index == 0 ? py::object(py::int_(10000)) : py::object(one)));
          ++index;
        }
      } else {
        num = add_obj(num, call_method(self, "operate", piece));
      }
      total = add_obj(total, mul_obj(num, index0 == 0 ? item(self.attr("unit_map"), yi) : py::object(one)));
      ++index0;
    }
    return total;
  }
  if (in(strings, wan)) {
    py::object total = py::int_(0);
    Py_ssize_t index = 0;
    for (py::handle part : call_method(strings, "split", wan)) {
      py::object v = call_method(self, "operate", part);
      total = add_obj(total, mul_obj(v, index == 0 ? item(self.attr("unit_map"), wan) : py::object(one)));
      ++index;
    }
    return total;
  }
  return call_method(self, "operate", strings);
}

// ---- method identity ---------------------------------------------------------

struct OperateBody {
  NamesPtr nm;
  py::object operator()(Call& c) const;
};
struct Operate1Body {
  NamesPtr nm;
  py::object operator()(Call& c) const;
};

// Whether self.<name> is still this module's own method, so that calling it
// natively is the same as calling it through the interpreter.
template <typename B>
bool is_own(py::handle self, py::handle name) {
  py::object f = ctl::method_function(self, name);
  const ctl::Body* body = f ? ctl::function_body(f) : nullptr;
  return body && body->template target<B>() != nullptr;
}

// operate and operate1: the fast path where the text is a plain str and the
// tables are plain (its KeyError set and null returned), else the same steps
// on interpreter objects.
using FastStep = Fast (*)(const Text&, Py_ssize_t, Py_ssize_t, const Tables&, int64_t&, Py_UCS4&);
using GeneralStep = py::object (*)(py::handle, py::handle);

py::object fast_or_general(py::handle self, py::handle s, bool native, FastStep fast, GeneralStep general,
                           const Names& nm) {
  if (native) {
    Tables tb;
    Text t(s);
    if (tb.load(self, nm)) {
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
  return general(self, s);
}

py::object OperateBody::operator()(Call& c) const {
  py::handle s = c.arg("num_str");
  return fast_or_general(c.self(), s, PyUnicode_CheckExact(s.ptr()), operate_fast, operate_general, *nm);
}

py::object Operate1Body::operator()(Call& c) const {
  py::handle self = c.self(), s = c.arg("strings");
  const bool native = PyUnicode_CheckExact(s.ptr()) && is_own<OperateBody>(self, nm->operate);
  return fast_or_general(self, s, native, operate1_fast, operate1_general, *nm);
}

// ---- num_convert3 --------------------------------------------------------------

// Whether str, sorted and int, looked up as the module would (its globals,
// then the builtins), are the interpreter's own. Kept by the versions of the
// two dicts, which change whenever a name in them is bound or removed.
struct OwnBuiltins {
  bool str = false, sorted = false, int_ = false;
};

struct SeenBuiltins {
  uint64_t globals = 0, builtins = 0;
  OwnBuiltins own;
} seen_builtins;

PyObject* find_global(PyObject* globals, PyObject* builtins, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals, name.ptr());
  if (!v && !PyErr_Occurred() && builtins) v = PyDict_GetItemWithError(builtins, name.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

OwnBuiltins own_builtins(const Call& c, const Names& nm) {
  py::dict globals = c.globals();
  PyObject* builtins = PyEval_GetBuiltins();
  const uint64_t gv = ctl::dict_version(globals);
  const uint64_t bv = builtins ? ctl::dict_version(builtins) : 0;
  if (gv && bv && gv == seen_builtins.globals && bv == seen_builtins.builtins) return seen_builtins.own;
  seen_builtins.globals = 0;
  OwnBuiltins own;
  own.str = find_global(globals.ptr(), builtins, nm.str) == reinterpret_cast<PyObject*>(&PyUnicode_Type);
  PyObject* sorted = find_global(globals.ptr(), builtins, nm.sorted);
  own.sorted = sorted && ctl::is_builtin_function(sorted, "sorted");
  own.int_ = find_global(globals.ptr(), builtins, nm.int_) == reinterpret_cast<PyObject*>(&PyLong_Type);
  seen_builtins = {gv, bv, own};
  return own;
}

bool same_str(PyObject* o, py::handle name) {
  if (o == name.ptr()) return true;
  if (!o || !PyUnicode_Check(o)) return false;
  const int r = PyUnicode_Compare(o, name.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

// The interpreter's own re module with its own compile: "\d+" then means
// runs of decimal digits (category Nd), which can be found here.
bool own_re_checks(PyObject* d, const Names& nm) {
  if (!same_str(PyDict_GetItem(d, nm.name.ptr()), nm.re)) return false;
  PyObject* compile = PyDict_GetItem(d, nm.compile.ptr());
  if (!compile || !PyFunction_Check(compile)) return false;
  return same_str(PyFunction_GET_MODULE(compile), nm.re) && same_str(ctl::code_name(compile), nm.compile);
}

uint64_t own_re_version = 0;  // the version of the re module's dict last found to be the own

bool is_own_re(py::handle re, const Names& nm) {
  if (!PyModule_CheckExact(re.ptr())) return false;
  PyObject* d = PyModule_GetDict(re.ptr());
  const uint64_t version = ctl::dict_version(d);
  if (version && version == own_re_version) return true;
  own_re_version = 0;
  if (!own_re_checks(d, nm)) return false;
  own_re_version = version;
  return true;
}

void append_pair(py::handle self, py::handle num, Py_ssize_t pos) {
  py::object pair = steal(PyTuple_Pack(2, num.ptr(), steal(PyLong_FromSsize_t(pos)).ptr()));
  py::object list = self.attr("NumList");
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), pair.ptr()) < 0) throw py::error_already_set();
  } else {
    list.attr("append")(pair);
  }
}

// self.converted_strings += piece, once per piece, with the interpreter's +=.
void append_text(py::handle self, py::handle piece, const Names& nm) {
  py::object cur = attr_of(self, nm.converted_strings);
  py::object sum = add_obj(cur, piece);
  if (PyObject_SetAttr(self.ptr(), nm.converted_strings.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

// Code units of one kind, gathered in place until they outgrow a small
// inline store.
class Units {
 public:
  explicit Units(int kind) : kind_(static_cast<size_t>(kind)) {}
  void append(const void* p, size_t bytes) {
    reserve(size_ + bytes);
    std::memcpy(data_ + size_, p, bytes);
    size_ += bytes;
  }
  void put(Py_UCS4 ch) {
    reserve(size_ + kind_);
    switch (kind_) {
      case PyUnicode_1BYTE_KIND: data_[size_] = static_cast<char>(ch); break;
      case PyUnicode_2BYTE_KIND: {
        const uint16_t w = static_cast<uint16_t>(ch);
        std::memcpy(data_ + size_, &w, 2);
        break;
      }
      default: std::memcpy(data_ + size_, &ch, 4); break;
    }
    size_ += kind_;
  }
  const char* data() const { return data_; }
  Py_ssize_t length() const { return static_cast<Py_ssize_t>(size_ / kind_); }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  void reserve(size_t need) {
    if (need <= cap_) return;
    size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    heap_.resize(cap);
    if (data_ == inline_) std::memcpy(heap_.data(), inline_, size_);
    data_ = heap_.data();
    cap_ = cap;
  }
  size_t kind_;
  char inline_[512];
  char* data_ = inline_;
  size_t size_ = 0, cap_ = sizeof inline_;
  std::vector<char> heap_;
};

// The scan of a plain str. The converted text is gathered here and added to
// converted_strings in one piece whenever interpreter code could look at it
// (before a script's method or builtin runs, on an error, at the end): while
// the field is a plain str, that gives the same text as adding every piece.
class Scanner {
 public:
  Scanner(Call& c, const Names& nm, py::handle self, py::handle text)
      : c_(c), nm_(nm), self_(self), text_(text), t_(text) {}

  // Whether the text may hold a decimal digit (false: it holds none).
  bool decimals() const { return decimals_ != 0; }
  // While no script code ran, fields read or set here are what the
  // instance still holds (null where unknown).
  bool foreign_ran() const { return foreign_ran_; }
  py::object known_list() const { return foreign_ran_ ? py::object() : list_; }
  py::object known_converted() const { return foreign_ran_ ? py::object() : converted_; }

  // False: the KeyError of a run is set, with the field up to the run.
  bool run() {
    bool ok;
    try {
      ok = scan();
    } catch (py::error_already_set&) {
      flush();
      throw;
    }
    flush();
    if (!ok) set_key_error(bad_);
    return ok;
  }

 private:
  bool scan() {
    const Py_ssize_t n = t_.n;
    Py_ssize_t i = 0;
    while (i < n) {
      // A run starts at a numeral that is not a digit, or at 两; it goes on
      // over numerals of any kind and 两. The characters before it are
      // copied as they are.
      Py_ssize_t j = i;
      for (; j < n; ++j) {
        const Py_UCS4 ch = t_.at(j);
        const uint8_t f = char_flags(ch);
        if ((f & (kNumeric | kDigit)) == kNumeric || ch == kLiang) break;
        decimals_ |= f & kDecimal;
        if (++since_signals_ == kSignalsEvery) {
          copy(i, j);
          i = j;
          signals();
        }
      }
      copy(i, j);
      if (j == n) break;
      Py_ssize_t k = j + 1;
      for (; k < n; ++k) {
        const Py_UCS4 ch = t_.at(k);
        const uint8_t f = char_flags(ch);
        if (!(f & kNumeric) && ch != kLiang) break;
        decimals_ |= f & kDecimal;
      }
      if (!convert(j, k)) return false;
      i = k;
      since_signals_ += k - j;
      if (since_signals_ >= kSignalsEvery) signals();
    }
    return true;
  }

  // Ctrl-C gets through on long texts. A handler of the script may run and
  // look at or change anything: the field is brought up to date first and
  // everything is read anew after.
  void signals() {
    since_signals_ = 0;
    foreign();
    ctl::check_signals();
  }
  static constexpr Py_ssize_t kSignalsEvery = 1 << 16;

  // One run [b, e): its value, its decimal form, its pair.
  // False: the run's KeyError, for bad_, is what operate1 would raise.
  bool convert(Py_ssize_t b, Py_ssize_t e) {
    if (!checked_) {
      native_ = is_own<Operate1Body>(self_, nm_.operate1) && is_own<OperateBody>(self_, nm_.operate) &&
                tables_.load(self_, nm_);
      checked_ = true;
    }
    int64_t v = 0;
    py::object num;
    const Fast r = native_ ? operate1_fast(t_, b, e, tables_, v, bad_) : Fast::general;
    if (r == Fast::key_error) return false;
    if (r == Fast::ok) {
      num = from_i64(v);
      if (str_is_builtin()) {
        char digits[24];
        const char* end = digits + sizeof digits;
        write_ascii(decimal(v, digits + sizeof digits), end);
      } else {
        foreign();
        append_piece(global(nm_.str)(num));
      }
    } else {
      foreign();
      py::object run = steal(PyUnicode_Substring(text_.ptr(), b, e));
      num = attr_of(self_, nm_.operate1)(run);
      if (PyLong_CheckExact(num.ptr()) && str_is_builtin())
        append_piece(steal(PyObject_Str(num.ptr())));
      else
        append_piece(global(nm_.str)(num));
    }
    append_list(num, b);
    return true;
  }

  bool str_is_builtin() {
    if (!str_checked_) {
      str_builtin_ = own_builtins(c_, nm_).str;
      str_checked_ = true;
    }
    return str_builtin_;
  }

  // Interpreter code of a script may run next: the field gets what was
  // gathered, and later pieces are decided anew.
  void foreign() {
    flush();
    foreign_ran_ = true;
    str_checked_ = false;
    checked_ = false;
    list_ = py::object();
  }

  void append_list(py::handle num, Py_ssize_t pos) {
    // Read again only after interpreter code of a script may have run.
    if (!list_) list_ = attr_of(self_, nm_.NumList);
    py::object pair = steal(PyTuple_Pack(2, num.ptr(), steal(PyLong_FromSsize_t(pos)).ptr()));
    if (PyList_CheckExact(list_.ptr())) {
      if (PyList_Append(list_.ptr(), pair.ptr()) < 0) throw py::error_already_set();
    } else {
      py::object list = std::move(list_);
      foreign();
      list.attr("append")(pair);
    }
  }

  // Gathering is allowed while converted_strings is a plain str.
  bool gathering() {
    if (mode_ == Mode::unknown) {
      cur_ = attr_of(self_, nm_.converted_strings);
      mode_ = PyUnicode_CheckExact(cur_.ptr()) ? Mode::gather : Mode::each;
    }
    return mode_ == Mode::gather;
  }

  void copy(Py_ssize_t b, Py_ssize_t e) {
    if (b == e) return;
    if (gathering()) {
      const size_t k = static_cast<size_t>(t_.kind);
      buf_.append(static_cast<const char*>(t_.data) + b * k, (e - b) * k);
      return;
    }
    converted_ = py::object();
    for (Py_ssize_t i = b; i < e; ++i) append_text(self_, steal(PyUnicode_Substring(text_.ptr(), i, i + 1)), nm_);
  }

  void write_ascii(const char* p, const char* end) {
    if (!gathering()) {
      converted_ = py::object();
      append_text(self_, steal(PyUnicode_FromStringAndSize(p, end - p)), nm_);
      return;
    }
    for (; p != end; ++p) buf_.put(static_cast<unsigned char>(*p));
  }

  void append_piece(py::handle piece) {
    if (PyUnicode_CheckExact(piece.ptr()) && gathering()) {
      Text p(piece);
      if (p.kind <= t_.kind) {
        for (Py_ssize_t i = 0; i < p.n; ++i) buf_.put(p.at(i));
        return;
      }
    }
    flush();
    converted_ = py::object();
    append_text(self_, piece, nm_);
  }

  void flush() {
    const bool gather = mode_ == Mode::gather;
    mode_ = Mode::unknown;
    if (buf_.empty()) return;
    py::object piece = steal(PyUnicode_FromKindAndData(t_.kind, buf_.data(), buf_.length()));
    buf_.clear();
    if (!gather) {
      converted_ = py::object();
      append_text(self_, piece, nm_);
      return;
    }
    // the field as read when gathering began: no script code ran since
    py::object sum = add_obj(cur_, piece);
    cur_ = py::object();
    if (PyObject_SetAttr(self_.ptr(), nm_.converted_strings.ptr(), sum.ptr()) < 0) throw py::error_already_set();
    converted_ = std::move(sum);
  }

  py::object global(py::handle name) const { return ctl::global(c_.globals(), name); }

  enum class Mode { unknown, gather, each };

  Call& c_;
  const Names& nm_;
  py::handle self_;
  py::handle text_;
  Text t_;
  Tables tables_;
  bool checked_ = false, native_ = false;
  bool str_checked_ = false, str_builtin_ = false;
  Mode mode_ = Mode::unknown;
  uint8_t decimals_ = 0;
  py::object list_;       // NumList, while no script code has run
  py::object cur_;        // converted_strings when gathering began
  py::object converted_;  // what this scan last set converted_strings to
  bool foreign_ran_ = false;
  Py_ssize_t since_signals_ = 0;
  Py_UCS4 bad_ = 0;
  Units buf_{t_.kind};  // code units of the text's own kind
};

// A str, or an instance of a subclass that iterates and slices as str does:
// its characters and slices are then plain str, and the scan can read its
// code points directly (and stays linear).
bool reads_as_str(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return true;
  if (!PyUnicode_Check(o)) return false;
  PyTypeObject* t = Py_TYPE(o);
  return t->tp_iter == PyUnicode_Type.tp_iter && t->tp_as_mapping &&
         t->tp_as_mapping->mp_subscript == PyUnicode_Type.tp_as_mapping->mp_subscript;
}

// The scan of any other object, step by step as the interpreter would run it.
void scan_general(Call& c, const Names& nm, py::handle self, py::handle text) {
  const py::str liang("两");
  py::object it = steal(PyObject_GetIter(text.ptr()));
  bool skip_set = false;
  Py_ssize_t skip_to = 0;
  Py_ssize_t index0 = 0;
  for (PyObject* raw; (raw = PyIter_Next(it.ptr())); ++index0) {
    py::object ch = steal(raw);
    ctl::check_signals();
    if (skip_set && index0 < skip_to) continue;
    bool start = ctl::truthy(ch.attr("isnumeric")()) && !ctl::truthy(ch.attr("isdigit")());
    if (!start) start = ctl::compare(ch, liang, Py_EQ);
    if (!start) {
      append_text(self, ch, nm);
      continue;
    }
    py::object rest = item(text, steal(PySlice_New(py::int_(index0).ptr(), nullptr, nullptr)));
    Py_ssize_t count = 0;
    for (py::handle ch2 : rest) {
      if (!(ctl::truthy(ch2.attr("isnumeric")()) || ctl::compare(ch2, liang, Py_EQ))) break;
      ++count;
    }
    py::object run = item(text, steal(PySlice_New(py::int_(index0).ptr(), py::int_(index0 + count).ptr(), nullptr)));
    py::object num = self.attr("operate1")(run);
    py::object cur = self.attr("converted_strings");
    py::setattr(self, "converted_strings", add_obj(cur, c.global("str")(num)));
    append_pair(self, num, index0);
    skip_set = true;
    skip_to = index0 + count;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// The pairs of the digit sequences, with the interpreter's re and int.
void digits_general(Call& c, py::handle self) {
  py::object pattern = c.global("re").attr("compile")(py::str("\\d+"));
  for (py::handle m : pattern.attr("finditer")(self.attr("test_strings"))) {
    py::object app = self.attr("NumList").attr("append");
    py::object v = c.global("int")(m.attr("group")());
    py::object pos = item(m.attr("span")(), py::int_(0));
    app(py::make_tuple(v, pos));
  }
}

// Runs of decimal digits (what \d+ finds in a str), each read as int() reads it.
// Returns whether interpreter code of a script ran (then `list` is stale).
bool digits_native(Call& c, const Names& nm, py::handle self, py::handle text, py::object list) {
  Text t(text);
  py::object app;
  bool own_int = false;
  bool plain = false, foreign = false;
  Py_ssize_t i = 0;
  Py_ssize_t since_signals = 0;
  while (i < t.n) {
    if (++since_signals == (1 << 16)) {
      // a handler of the script may run: everything is read anew after
      since_signals = 0;
      ctl::check_signals();
      plain = false;
      foreign = true;
    }
    if (!is_decimal(t.at(i))) {
      ++i;
      continue;
    }
    Py_ssize_t e = i + 1;
    while (e < t.n && is_decimal(t.at(e))) ++e;
    // NumList.append first, then int(...), as the statement evaluates them;
    // both are read again only after interpreter code of a script ran.
    if (!plain) {
      if (!list || foreign) list = attr_of(self, nm.NumList);
      app = PyList_CheckExact(list.ptr()) ? py::object() : list.attr("append");
      own_int = own_builtins(c, nm).int_;
    }
    plain = !app && own_int;
    foreign = foreign || !plain;
    py::object v;
    if (!own_int) {
      v = ctl::global(c.globals(), nm.int_)(steal(PyUnicode_Substring(text.ptr(), i, e)));
    } else if (e - i <= 18) {
      long long x = 0;
      for (Py_ssize_t k = i; k < e; ++k) {
        const Py_UCS4 ch = t.at(k);
        x = x * 10 + (ch < 128 ? ch - '0' : Py_UNICODE_TODECIMAL(ch));
      }
      v = steal(PyLong_FromLongLong(x));
    } else {
      // Long ones by int() itself, with its limit on digits.
      v = steal(PyLong_FromUnicodeObject(steal(PyUnicode_Substring(text.ptr(), i, e)).ptr(), 10));
    }
    py::object pair = steal(PyTuple_Pack(2, v.ptr(), steal(PyLong_FromSsize_t(i)).ptr()));
    if (app)
      app(pair);
    else if (PyList_Append(list.ptr(), pair.ptr()) < 0)
      throw py::error_already_set();
    i = e;
  }
  return foreign;
}

// sorted(NumList, key=lambda x: x[1]).
py::object sorted_by_position(Call& c, const Names& nm, py::handle self, py::object list) {
  const bool own = own_builtins(c, nm).sorted;
  py::object sorted = own ? py::object() : ctl::global(c.globals(), nm.sorted);
  if (!list) list = attr_of(self, nm.NumList);
  if (own && PyList_CheckExact(list.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    // keys on the stack for the usual handful of pairs
    std::pair<long long, Py_ssize_t> small[32];
    std::vector<std::pair<long long, Py_ssize_t>> big;
    if (n > 32) big.resize(static_cast<size_t>(n));
    auto* keys = n > 32 ? big.data() : small;
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
      PyObject* x = PyList_GET_ITEM(list.ptr(), i);
      if (!PyTuple_CheckExact(x) || PyTuple_GET_SIZE(x) < 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(x, 1))) {
        plain = false;
        break;
      }
      int overflow = 0;
      long long k = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(x, 1), &overflow);
      if (overflow) plain = false;
      keys[i] = {k, i};
    }
    if (plain) {
      auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (n <= 32) {
        // insertion sort: stable, and no buffer for the usual handful
        for (Py_ssize_t i = 1; i < n; ++i)
          for (Py_ssize_t j = i; j > 0 && less(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
      } else {
        std::stable_sort(keys, keys + n, less);
      }
      py::object out = steal(PyList_New(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(list.ptr(), keys[i].second);
        Py_INCREF(x);
        PyList_SET_ITEM(out.ptr(), i, x);
      }
      return out;
    }
  }
  if (!sorted) sorted = ctl::global(c.globals(), nm.sorted);
  py::object key = py::module_::import("operator").attr("itemgetter")(1);
  return sorted(list, py::arg("key") = key);
}

struct NumConvert3Body {
  NamesPtr nm;
  py::object operator()(Call& c) const {
    py::handle self = c.self();
    py::object text = attr_of(self, nm->test_strings);
    bool decimals = true, known = false;
    py::object list, converted;
    if (reads_as_str(text.ptr())) {
      Scanner scanner(c, *nm, self, text);
      if (!scanner.run()) return py::object();
      decimals = scanner.decimals();
      list = scanner.known_list();
      converted = scanner.known_converted();
      known = !scanner.foreign_ran();
    } else {
      scan_general(c, *nm, self, text);
    }

    py::object re = ctl::global(c.globals(), nm->re);
    if (is_own_re(re, *nm)) {
      // the field read again, unless nothing could have changed it
      py::object again = known ? text : attr_of(self, nm->test_strings);
      if (!PyUnicode_Check(again.ptr())) {
        digits_general(c, self);
        list = converted = py::object();
      } else if (decimals || again.ptr() != text.ptr()) {
        if (digits_native(c, *nm, self, again, list)) list = converted = py::object();
      }
    } else {
      digits_general(c, self);
      list = converted = py::object();
    }

    if (!converted) converted = attr_of(self, nm->converted_strings);
    py::object pairs = sorted_by_position(c, *nm, self, list);
    py::object out = steal(PyList_New(2));
    PyList_SET_ITEM(out.ptr(), 0, converted.release().ptr());
    PyList_SET_ITEM(out.ptr(), 1, pairs.release().ptr());
    return out;
  }
};

}  // namespace

CTL_MODULE(unique, module) {
  ctl::Module m(module);
  auto made = std::make_shared<Names>();
  py::dict digits, units;
  for (const auto& d : kDigits) digits[steal(PyUnicode_FromOrdinal(static_cast<int>(d.ch)))] = py::int_(d.value);
  for (const auto& u : kUnits) units[steal(PyUnicode_FromOrdinal(static_cast<int>(u.ch)))] = py::int_(u.value);
  made->digits = digits;
  made->units = units;
  NamesPtr names = made;
  m.set("re", m.import("re"));

  m.cls("Number_Convert")
      .def("__init__", {arg("test_strings")}, [names](Call& c) {
        // Each instance its own two tables, copied from the ones made at load
        // (the same keys and values as written out in a literal).
        const Names& nm = *names;
        PyObject* self = c.self().ptr();
        py::object digits = steal(PyDict_Copy(nm.digits.ptr()));
        py::object units = steal(PyDict_Copy(nm.units.ptr()));
        py::object list = steal(PyList_New(0));
        remember_made(digits, 0);
        remember_made(units, 1);
        if (PyObject_SetAttr(self, nm.test_strings.ptr(), c.arg("test_strings").ptr()) < 0 ||
            PyObject_SetAttr(self, nm.converted_strings.ptr(), nm.empty.ptr()) < 0 ||
            PyObject_SetAttr(self, nm.number_map.ptr(), digits.ptr()) < 0 ||
            PyObject_SetAttr(self, nm.unit_map.ptr(), units.ptr()) < 0 ||
            PyObject_SetAttr(self, nm.NumList.ptr(), list.ptr()) < 0)
          throw py::error_already_set();
        return py::none();
      })
      .def("operate", {arg("num_str")}, OperateBody{names})
      .def("operate1", {arg("strings")}, Operate1Body{names})
      .def("num_convert3", {}, NumConvert3Body{names})
      .done();
}
