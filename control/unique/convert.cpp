// control.unique: num_convert3 - the scan, then the digit sequences, then
// the pairs by position.
#include "unique.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace unique {
namespace {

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

// Runs of decimal digits (what \d+ finds in a str), each read as int() reads
// it, on an instance found plain before `foreign` script code ran. Returns
// whether script code ran (then `list` is stale).
bool digits_native(Call& c, const State& st, py::handle self, py::handle text, py::object list, bool foreign) {
  Text t(text);
  py::object app;
  bool own_int = false;
  bool quiet = false;
  Py_ssize_t i = 0;
  Py_ssize_t since_signals = 0;
  while (i < t.n) {
    if (++since_signals == (1 << 16)) {
      // a handler of the script may run: everything is read anew after
      since_signals = 0;
      ctl::check_signals();
      quiet = false;
      foreign = true;
    }
    if (!is_decimal(t.at(i))) {
      ++i;
      continue;
    }
    Py_ssize_t e = i + 1;
    while (e < t.n && is_decimal(t.at(e))) ++e;
    // NumList.append first, then int(...), as the statement evaluates them;
    // both are read again after interpreter code of a script ran, and at
    // every step once the class is no longer plain.
    if (!quiet) {
      if (!list || foreign) list = attr_of(self, st.NumList);
      app = PyList_CheckExact(list.ptr()) ? py::object() : list.attr("append");
      own_int = own_builtins(c, st).int_;
    }
    quiet = !app && own_int;
    foreign = foreign || !quiet;
    if (quiet && foreign) quiet = plain_instance(self, st);
    py::object v;
    if (!own_int) {
      v = ctl::global(c.globals(), st.int_)(steal(PyUnicode_Substring(text.ptr(), i, e)));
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
      ctl::raise();
    i = e;
  }
  return foreign;
}

// sorted(NumList, key=lambda x: x[1]).
py::object sorted_by_position(Call& c, const State& st, py::handle self, py::object list) {
  const bool own = own_builtins(c, st).sorted;
  py::object sorted = own ? py::object() : ctl::global(c.globals(), st.sorted);
  if (!list) list = attr_of(self, st.NumList);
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
  if (!sorted) sorted = ctl::global(c.globals(), st.sorted);
  py::object key = py::module_::import("operator").attr("itemgetter")(1);
  return sorted(list, py::arg("key") = key);
}

}  // namespace

void def_num_convert3(ctl::ClassBuilder& cls, const StatePtr& state) {
  cls.def("num_convert3", {}, [state](Call& c) {
    const State& st = *state;
    py::handle self = c.self();
    py::object text = attr_of(self, st.test_strings);
    const bool plain = plain_instance(self, st);
    Scanned scanned;
    if (plain && reads_as_str(text.ptr()) && own_builtins(c, st).enumerate) {
      if (!scan_str(c, st, self, text, scanned)) return py::object();
    } else {
      scan_general(c, st, self, text);
    }

    py::object list = std::move(scanned.list), converted = std::move(scanned.converted);
    if (plain && is_own_re(c, st)) {
      // the field read again, unless nothing could have changed it
      py::object again = scanned.foreign ? attr_of(self, st.test_strings) : text;
      if (!PyUnicode_Check(again.ptr())) {
        digits_general(c, self);
        list = converted = py::object();
      } else if (scanned.decimals || again.ptr() != text.ptr()) {
        if (digits_native(c, st, self, again, list, scanned.foreign)) list = converted = py::object();
      }
    } else {
      digits_general(c, self);
      list = converted = py::object();
    }

    if (!converted) converted = attr_of(self, st.converted_strings);
    py::object pairs = sorted_by_position(c, st, self, list);
    py::object out = steal(PyList_New(2));
    PyList_SET_ITEM(out.ptr(), 0, converted.release().ptr());
    PyList_SET_ITEM(out.ptr(), 1, pairs.release().ptr());
    return out;
  });
}

}  // namespace unique
