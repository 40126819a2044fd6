// control.unique: the scan of num_convert3 - the text copied to
// converted_strings with each run of numerals replaced by its value, and
// each run's value and position added to NumList.
#include "unique.h"

#include <cstring>
#include <vector>

namespace unique {

std::unique_ptr<uint8_t[]> char_blocks[0x110000 >> 8];

const uint8_t* fill_char_block(Py_UCS4 ch) {
  std::unique_ptr<uint8_t[]>& block = char_blocks[ch >> 8];
  block.reset(new uint8_t[256]);
  const Py_UCS4 base = ch & ~Py_UCS4(0xFF);
  for (Py_UCS4 i = 0; i < 256; ++i) {
    const Py_UCS4 c = base + i;
    block[i] = static_cast<uint8_t>((Py_UNICODE_ISNUMERIC(c) ? kNumeric : 0) | (Py_UNICODE_ISDIGIT(c) ? kDigit : 0) |
                                    (Py_UNICODE_ISDECIMAL(c) ? kDecimal : 0));
  }
  return block.get();
}

void append_text(py::handle self, py::handle piece, const State& st) {
  py::object cur = attr_of(self, st.converted_strings);
  py::object sum = add_obj(cur, piece);
  if (PyObject_SetAttr(self.ptr(), st.converted_strings.ptr(), sum.ptr()) < 0) ctl::raise();
}

void append_pair(py::handle self, py::handle num, py::handle pos) {
  py::object pair = steal(PyTuple_Pack(2, num.ptr(), pos.ptr()));
  py::object list = self.attr("NumList");
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), pair.ptr()) < 0) ctl::raise();
  } else {
    list.attr("append")(pair);
  }
}

bool reads_as_str(PyObject* o) {
  // its characters and slices are then plain str, and the scan stays linear
  if (PyUnicode_CheckExact(o)) return true;
  if (!PyUnicode_Check(o)) return false;
  return ctl::iterates_and_slices_as(Py_TYPE(o), &PyUnicode_Type);
}

namespace {

// What follows a run's operate1: self.converted_strings += str(num) (the
// field read before str runs) and self.NumList.append((num, index)).
void finish_run(Call& c, const State& st, py::handle self, py::handle num, py::handle index) {
  py::object cur = attr_of(self, st.converted_strings);
  py::object sum = add_obj(cur, c.global("str")(num));
  if (PyObject_SetAttr(self.ptr(), st.converted_strings.ptr(), sum.ptr()) < 0) ctl::raise();
  append_pair(self, num, index);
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

// The scan of a plain str on a plain instance. The converted text is
// gathered here and added to converted_strings in one piece whenever
// interpreter code could look at it (before a script's method or builtin
// runs, on an error, at the end): while the field is a plain str, that gives
// the same text as adding every piece. Once script code has run, the class
// may no longer be plain: the rest of the text then goes to the general scan.
class Scanner {
 public:
  Scanner(Call& c, const State& st, py::handle self, py::handle text)
      : c_(c), st_(st), self_(self), text_(text), t_(text) {}

  // Whether the text may hold a decimal digit (false: it holds none).
  bool decimals() const { return decimals_ != 0; }
  // While no script code ran, fields read or set here are what the
  // instance still holds (null where unknown).
  bool foreign_ran() const { return foreign_ran_; }
  py::object known_list() const { return foreign_ran_ ? py::object() : list_; }
  py::object known_converted() const { return foreign_ran_ ? py::object() : converted_; }

  // False: the KeyError of a run is set, with the field up to the run.
  bool run() {
    const bool ok = ctl::try_finally([&] { return scan(); }, [&] { flush(); });
    if (!ok) {
      set_key_error(bad_);
      return false;
    }
    if (general_from_ >= 0) {
      decimals_ = kDecimal;  // the rest was not looked at here
      scan_general(c_, st_, self_, text_, general_from_);
    }
    return true;
  }

 private:
  bool scan() {
    const Py_ssize_t n = t_.n;
    Py_ssize_t i = 0;
    while (i < n) {
      if (!still_plain()) return hand_over(i);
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
          if (!still_plain()) return hand_over(i);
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
      if (general_from_ >= 0) return true;
      i = k;
      since_signals_ += k - j;
      if (since_signals_ >= kSignalsEvery) signals();
    }
    return true;
  }

  bool hand_over(Py_ssize_t from) {
    general_from_ = from;
    return true;
  }

  // Whether the instance is still plain; asked anew after script code ran.
  bool still_plain() {
    if (!plain_known_) {
      plain_ = plain_instance(self_, st_);
      plain_known_ = true;
    }
    return plain_;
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
      native_ = still_plain() && own_method(self_, st_.operate1, st_.own_operate1) &&
                own_method(self_, st_.operate, st_.own_operate) && own_builtins(c_, st_).counting() &&
                tables_.load(self_, st_);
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
        append_list(num, b);
        return true;
      }
    } else {
      foreign();
      py::object run = steal(PyUnicode_Substring(text_.ptr(), b, e));
      num = attr_of(self_, st_.operate1)(run);
      if (!still_plain()) {
        finish_run(c_, st_, self_, num, from_i64(b));
        return hand_over(e);
      }
      if (PyLong_CheckExact(num.ptr()) && str_is_builtin()) {
        append_piece(steal(PyObject_Str(num.ptr())));
        append_list(num, b);
        return true;
      }
    }
    // str() runs script code (a str the script bound, or the __str__ of what
    // operate1 gave): the steps as they are written
    foreign();
    finish_run(c_, st_, self_, num, from_i64(b));
    return true;
  }

  bool str_is_builtin() {
    if (!str_checked_) {
      str_builtin_ = own_builtins(c_, st_).str;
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
    plain_known_ = false;
    list_ = py::object();
  }

  void append_list(py::handle num, Py_ssize_t pos) {
    // Read again only after interpreter code of a script may have run.
    if (!list_) list_ = attr_of(self_, st_.NumList);
    py::object pair = steal(PyTuple_Pack(2, num.ptr(), steal(PyLong_FromSsize_t(pos)).ptr()));
    if (PyList_CheckExact(list_.ptr())) {
      if (PyList_Append(list_.ptr(), pair.ptr()) < 0) ctl::raise();
    } else {
      py::object list = std::move(list_);
      foreign();
      list.attr("append")(pair);
    }
  }

  // Gathering is allowed while converted_strings is a plain str.
  bool gathering() {
    if (mode_ == Mode::unknown) {
      cur_ = attr_of(self_, st_.converted_strings);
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
    for (Py_ssize_t i = b; i < e; ++i) append_text(self_, steal(PyUnicode_Substring(text_.ptr(), i, i + 1)), st_);
  }

  void write_ascii(const char* p, const char* end) {
    if (!gathering()) {
      converted_ = py::object();
      append_text(self_, steal(PyUnicode_FromStringAndSize(p, end - p)), st_);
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
    append_text(self_, piece, st_);
  }

  void flush() {
    const bool gather = mode_ == Mode::gather;
    mode_ = Mode::unknown;
    if (buf_.empty()) return;
    py::object piece = steal(PyUnicode_FromKindAndData(t_.kind, buf_.data(), buf_.length()));
    buf_.clear();
    if (!gather) {
      converted_ = py::object();
      append_text(self_, piece, st_);
      return;
    }
    // the field as read when gathering began: no script code ran since
    py::object sum = add_obj(cur_, piece);
    cur_ = py::object();
    if (PyObject_SetAttr(self_.ptr(), st_.converted_strings.ptr(), sum.ptr()) < 0) ctl::raise();
    converted_ = std::move(sum);
  }

  enum class Mode { unknown, gather, each };

  Call& c_;
  const State& st_;
  py::handle self_;
  py::handle text_;
  Text t_;
  Tables tables_;
  bool checked_ = false, native_ = false;
  bool str_checked_ = false, str_builtin_ = false;
  bool plain_known_ = true, plain_ = true;  // the caller found the instance plain
  Mode mode_ = Mode::unknown;
  uint8_t decimals_ = 0;
  py::object list_;       // NumList, while no script code has run
  py::object cur_;        // converted_strings when gathering began
  py::object converted_;  // what this scan last set converted_strings to
  bool foreign_ran_ = false;
  Py_ssize_t since_signals_ = 0;
  Py_ssize_t general_from_ = -1;  // where the general scan takes over
  Py_UCS4 bad_ = 0;
  Units buf_{t_.kind};  // code units of the text's own kind
};

}  // namespace

void scan_general(Call& c, const State& st, py::handle self, py::handle text, Py_ssize_t start) {
  const py::str liang("两");
  // for index0, Str in enumerate(text): the enumerate the module sees; a
  // scan handed over began with the interpreter's own
  py::object pairs = start < 0 ? c.global("enumerate")(text)
                               : steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyEnum_Type), text.ptr()));
  py::object index1 = start < 0 ? py::none() : from_i64(start);
  py::object it = steal(PyObject_GetIter(pairs.ptr()));
  for (PyObject* raw; (raw = PyIter_Next(it.ptr()));) {
    std::vector<py::object> pair = ctl::unpack(steal(raw), 2);
    const py::object &index0 = pair[0], &ch = pair[1];
    ctl::check_signals();
    // a run's characters, or those scanned already
    if (!index1.is_none() && ctl::compare(index0, index1, Py_LT)) continue;
    bool begins = ctl::truthy(ch.attr("isnumeric")()) && !ctl::truthy(ch.attr("isdigit")());
    if (!begins) begins = ctl::eq(ch, liang);
    if (!begins) {
      append_text(self, ch, st);
      continue;
    }
    py::object rest = item(text, ctl::slice(index0, {}));
    Py_ssize_t count = 0;
    for (py::handle ch2 : rest) {
      if (!(ctl::truthy(ch2.attr("isnumeric")()) || ctl::eq(ch2, liang))) break;
      ++count;
    }
    py::object run = item(text, ctl::slice(index0, index0 + from_i64(count)));
    py::object num = self.attr("operate1")(run);
    finish_run(c, st, self, num, index0);
    index1 = index0 + from_i64(count);
  }
  if (PyErr_Occurred()) ctl::raise();
}

bool scan_str(Call& c, const State& st, py::handle self, py::handle text, Scanned& out) {
  Scanner scanner(c, st, self, text);
  if (!scanner.run()) return false;
  out.decimals = scanner.decimals();
  out.foreign = scanner.foreign_ran();
  out.list = scanner.known_list();
  out.converted = scanner.known_converted();
  return true;
}

}  // namespace unique
