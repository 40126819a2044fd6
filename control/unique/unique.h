// control.unique: what the sources of the module share.
#pragma once

#include "ctl.h"

#include <cstdint>
#include <memory>

namespace unique {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;

constexpr Py_UCS4 kYi = U'亿';
constexpr Py_UCS4 kWan = U'万';
constexpr Py_UCS4 kLiang = U'两';

inline py::object steal(PyObject* o) {
  if (!o) ctl::raise();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object attr_of(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }
inline py::object add_obj(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object mul_obj(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
inline py::object from_i64(int64_t v) { return steal(PyLong_FromLongLong(static_cast<long long>(v))); }

// A Python function as the module body found it: a script that rebinds its
// code or defaults changes what it does without changing what it is.
struct FunctionSeen {
  py::object function, code, defaults, kwdefaults;
};

// What the module body makes once and the methods share: the names the hot
// paths look up, interned; the two tables as constructed, which each new
// instance gets a copy of; and what the fast paths must find unchanged to be
// taken: the module's own operate and operate1, and the re module with its
// compile as imported.
struct State {
  State();  // the names and the tables
  static py::object intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }

  py::object digits, units;
  py::object empty = steal(PyUnicode_New(0, 0));
  py::object test_strings = intern("test_strings"), converted_strings = intern("converted_strings"),
             number_map = intern("number_map"), unit_map = intern("unit_map"), NumList = intern("NumList"),
             operate = intern("operate"), operate1 = intern("operate1"), re = intern("re"), str = intern("str"),
             int_ = intern("int"), sorted = intern("sorted"), len = intern("len"),
             enumerate = intern("enumerate"), compile = intern("compile"),
             compile_ = intern("_compile"), name = intern("__name__");

  // Weak references to the methods the module defined (a strong one would
  // keep them, and so this state, alive for ever); null until the class is made.
  py::object own_operate, own_operate1;

  // Null where the re found at import is not the interpreter's own.
  py::object re_module;
  FunctionSeen re_compile, re_compile_;       // re.compile and re._compile
  mutable uint64_t re_version = 0;            // re's dict last found to hold them
};
using StatePtr = std::shared_ptr<const State>;

// ---- characters -----------------------------------------------------------------

// The interpreter's str.isnumeric, str.isdigit and str.isdecimal of one
// character, from its own database, kept as flags by blocks of 256 code
// points the first time a block is met (plain bytes, never changed after).
enum : uint8_t { kNumeric = 1, kDigit = 2, kDecimal = 4 };
extern std::unique_ptr<uint8_t[]> char_blocks[0x110000 >> 8];
const uint8_t* fill_char_block(Py_UCS4 ch);

inline uint8_t char_flags(Py_UCS4 ch) {
  if (ch > 0x10FFFF) return 0;  // no str holds one; kept out of the table all the same
  const uint8_t* block = char_blocks[ch >> 8].get();
  if (!block) block = fill_char_block(ch);
  return block[ch & 0xFF];
}
inline bool is_decimal(Py_UCS4 ch) { return char_flags(ch) & kDecimal; }

// A str's code points, read in place (lone surrogates included).
struct Text {
  int kind = PyUnicode_1BYTE_KIND;
  const void* data = nullptr;
  Py_ssize_t n = 0;
  explicit Text(py::handle s) {
    ctl::ready_text(s);
    kind = PyUnicode_KIND(s.ptr());
    data = PyUnicode_DATA(s.ptr());
    n = PyUnicode_GET_LENGTH(s.ptr());
  }
  Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// Sets the KeyError of a dict lookup of ch.
void set_key_error(Py_UCS4 ch);

// ---- the two tables, when they are plain (tables.cpp) ---------------------------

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

// number_map and unit_map of an instance as plain tables.
struct Tables {
  const Table* digits_ = nullptr;
  const Table* units_ = nullptr;
  Table scratch_digits, scratch_units;
  const Table& digits() const { return *digits_; }
  const Table& units() const { return *units_; }
  // Read from a plain instance now, as the methods do at every call. False: a
  // table is not a plain dict of one-character str -> int of 64 bits, or a
  // field cannot be read; the run is left to the general path, which reads
  // it where the steps do (a run of digits only never reads unit_map).
  bool load(py::handle self, const State& st);
};

// A dict the constructor just made (role 0: number_map, 1: unit_map): its
// table is known without reading it.
void remember_made(py::handle d, int role);

// ---- operate and operate1 (operate.cpp) ----------------------------------------

// What a fast path came to: the value; a value that left 64 bits (the caller
// starts over on interpreter integers: nothing has changed, nothing was
// run); or the KeyError of the character `bad`, which the steps on
// interpreter objects would raise at the same point.
enum class Fast { ok, general, key_error };

// operate1 of the run [b, e) of t on 64-bit integers.
Fast operate1_fast(const Text& t, Py_ssize_t b, Py_ssize_t e, const Tables& tb, int64_t& out, Py_UCS4& bad);

// ---- what the fast paths must find unchanged (checks.cpp) ----------------------

// Classes lately found plain, remembered while their MROs stay as they are.
extern ctl::ClassMemo plain_classes;
// The full check of a class of generic attribute access, remembered where
// the answer lasts.
bool plain_class_checked(PyTypeObject* tp, const State& st);

// Whether self's class leaves attribute access to the interpreter's generic
// one with nothing of its own in the way of the fields the fast paths read
// and set (test_strings, converted_strings, number_map, unit_map, NumList)
// or of operate and operate1: reading and setting them then runs no script
// code, so that a field read once instead of at every step, or set once for
// several pieces, cannot be told apart. Methods found on the class may be
// functions of Python or of this layer. Asked at every call: the class
// remembered is checked here, anything else out of line.
inline bool plain_instance(py::handle self, const State& st) {
  PyTypeObject* tp = Py_TYPE(self.ptr());
  if (!ctl::generic_attributes(tp)) return false;
  return plain_classes.holds(tp) || plain_class_checked(tp, st);
}

// Whether self.<name>, on a plain instance, is still the method the module
// defined (own: its weak reference), so that calling it natively is the
// same as calling it through the interpreter.
bool own_method(py::handle self, py::handle name, py::handle own);

// Whether str, sorted, int, len and enumerate, looked up as the module
// would (its globals, then the builtins), are the interpreter's own.
struct OwnBuiltins {
  bool str = false, sorted = false, int_ = false, len = false, enumerate = false;
  // operate and operate1 count with len and enumerate: their steps may be
  // taken natively
  bool counting() const { return len && enumerate; }
};
OwnBuiltins own_builtins(const Call& c, const State& st);

// Whether the module global re is the re module the module body imported,
// with the same compile and _compile: "\d+" then means runs of decimal
// digits (category Nd), which can be found here.
bool is_own_re(const Call& c, const State& st);

// The module body's re, kept where it is the interpreter's own.
void remember_re(State& st, py::handle re);
// The methods of the class the module body made, kept by weak reference.
void remember_methods(State& st, py::handle cls);

// ---- steps of num_convert3 on the fields (scanner.cpp) -------------------------

// self.converted_strings += piece, with the interpreter's +=.
void append_text(py::handle self, py::handle piece, const State& st);
// self.NumList.append((num, pos)).
void append_pair(py::handle self, py::handle num, py::handle pos);

// Whether the scan can read o's code points directly: a str, or an instance
// of a subclass that iterates and slices as str does.
bool reads_as_str(PyObject* o);

// The scan of any text, step by step as the interpreter would run it: from
// the start, or, handed over by the scan of a str, from the character of
// index `start` on.
void scan_general(Call& c, const State& st, py::handle self, py::handle text, Py_ssize_t start = -1);

// What the scan of a text that reads as str leaves for the digit sequences.
struct Scanned {
  bool decimals = true;  // false: the text holds no decimal digit
  bool foreign = true;   // script code ran (fields must be read again)
  py::object list;       // NumList and converted_strings as last seen, where
  py::object converted;  // no script code ran since (else null)
};
// The scan of a text that reads as str on a plain instance. False: the
// KeyError of a run is set, with the field up to the run.
bool scan_str(Call& c, const State& st, py::handle self, py::handle text, Scanned& out);

// ---- the methods, each group added to the class in definition order -----------
// The state is the module body's, shared by every method of the module.
void def_constructor(ctl::ClassBuilder& cls, const StatePtr& state);  // __init__
void def_operate(ctl::ClassBuilder& cls, const StatePtr& state);      // operate, operate1
void def_num_convert3(ctl::ClassBuilder& cls, const StatePtr& state); // num_convert3

}  // namespace unique
