// control.unique: Number_Convert's constructor and the two tables it makes, read as plain
// tables by the fast paths where they are plain dicts of one-character str ->
// int of 64 bits.
#include "unique.h"

#include <iterator>

namespace unique {
namespace {

// The two tables as constructed, in their insertion order.
struct Numeral {
  Py_UCS4 ch;
  long long value;
};
const Numeral kDigits[] = {{U'零', 0}, {U'一', 1}, {U'二', 2}, {U'两', 2}, {U'三', 3}, {U'四', 4},
                           {U'五', 5}, {U'六', 6}, {U'七', 7}, {U'八', 8}, {U'九', 9}};
const Numeral kUnits[] = {{U'十', 10}, {U'百', 100}, {U'千', 1000}, {U'万', 10000}, {U'亿', 100000000}};

py::dict table_dict(const Numeral* from, const Numeral* to) {
  py::dict d;
  for (; from != to; ++from) d[steal(PyUnicode_FromOrdinal(static_cast<int>(from->ch)))] = py::int_(from->value);
  return d;
}

// A dict of str keys and int values that fit 64 bits: a lookup of a
// one-character key then runs no interpreter code, so it can be done here.
bool parse_table(PyObject* d, Table& out) {
  out.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k) || !PyLong_CheckExact(v)) return false;
    ctl::ready_text(k);
    if (PyUnicode_GET_LENGTH(k) != 1) continue;  // never equal to one character
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    if (x == -1 && PyErr_Occurred()) ctl::raise();
    if (!out.add(PyUnicode_READ_CHAR(k, 0), x)) return false;
  }
  return true;
}

// The tables as constructed, parsed (plain numbers, made once).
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
const Table* load_table(py::handle d, int role, Table& scratch, const State& st) {
  if (!PyDict_CheckExact(d.ptr())) return nullptr;
  const uint64_t version = ctl::dict_version(d);
  CachedTable* slot = cache_slot(version, role);
  if (slot && slot->version == version) return slot->table;
  // Copies of the tables made at load that nobody changed, where the
  // interpreter keeps no versions (or the slot was taken since).
  if (same_entries(d.ptr(), (role == 0 ? st.digits : st.units).ptr())) return &made_table(role);
  if (!slot) return parse_table(d.ptr(), scratch) ? &scratch : nullptr;
  slot->version = 0;
  slot->table = parse_table(d.ptr(), slot->own) ? &slot->own : nullptr;
  slot->version = version;
  return slot->table;
}

bool load_field(py::handle self, const State& st, py::handle name, int role, Table& scratch, const Table*& out) {
  PyObject* d = PyObject_GetAttr(self.ptr(), name.ptr());
  if (!d) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) ctl::raise();
    PyErr_Clear();
    return false;
  }
  out = load_table(py::reinterpret_steal<py::object>(d), role, scratch, st);
  return out != nullptr;
}

}  // namespace

State::State()
    : digits(table_dict(std::begin(kDigits), std::end(kDigits))),
      units(table_dict(std::begin(kUnits), std::end(kUnits))) {}

void remember_made(py::handle d, int role) {
  const uint64_t version = ctl::dict_version(d);
  if (CachedTable* slot = cache_slot(version, role)) {
    slot->version = version;
    slot->table = &made_table(role);
  }
}

bool Tables::load(py::handle self, const State& st) {
  return load_field(self, st, st.number_map, 0, scratch_digits, digits_) &&
         load_field(self, st, st.unit_map, 1, scratch_units, units_);
}

void def_constructor(ctl::ClassBuilder& cls, const StatePtr& state) {
  cls.def("__init__", {arg("test_strings")}, [state](Call& c) {
    // Each instance its own two tables, copied from the ones made at load
    // (the same keys and values as written out in a literal).
    const State& st = *state;
    PyObject* self = c.self().ptr();
    py::object digits = steal(PyDict_Copy(st.digits.ptr()));
    py::object units = steal(PyDict_Copy(st.units.ptr()));
    py::object list = steal(PyList_New(0));
    remember_made(digits, 0);
    remember_made(units, 1);
    if (PyObject_SetAttr(self, st.test_strings.ptr(), c.arg("test_strings").ptr()) < 0 ||
        PyObject_SetAttr(self, st.converted_strings.ptr(), st.empty.ptr()) < 0 ||
        PyObject_SetAttr(self, st.number_map.ptr(), digits.ptr()) < 0 ||
        PyObject_SetAttr(self, st.unit_map.ptr(), units.ptr()) < 0 ||
        PyObject_SetAttr(self, st.NumList.ptr(), list.ptr()) < 0)
      ctl::raise();
    return py::none();
  });
}

}  // namespace unique
