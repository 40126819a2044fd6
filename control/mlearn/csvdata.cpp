// The CSV data set: pic2csv writes it, Datasets.csv_read reads it.
//
// Both have a native road for the common case and the interpreter's csv
// module for everything else. The native road only takes input whose result
// it knows to be the csv module's and NumPy's own (plain decimal cells, uint8
// pictures); anything else goes the csv module's way, so the bytes written,
// the arrays read and the errors raised are the same on both roads.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mlearn.h"

namespace mlearn {

using ctl::Call;

namespace {

constexpr int kSide = 64;
constexpr int kPixels = kSide * kSide;
constexpr size_t kBlock = 1 << 18;
constexpr Py_ssize_t kReadBlock = 1 << 20;  // characters

// The global `csv` is the interpreter's own csv module (a script may have
// rebound it; then every row goes through what it bound).
bool real_csv(const Call& c, const char* what) {
  py::object mod = c.global("csv");
  py::object fn = py::getattr(mod, what, py::none());
  return fn.is(py::module_::import("_csv").attr(what));
}

// ---- reading -------------------------------------------------------------------

// The steps as written: the csv reader twice from the start, the first row
// dropped, NumPy arrays of text converted to int32. Labels and features are
// both converted before the caller assigns either.
void read_with_csv_module(const Call& c, py::object f, py::object& Y, py::object& X) {
  py::object reader = c.global("csv").attr("reader");
  py::list first, rest;
  for (py::handle row : reader(f)) {
    ctl::check_signals();
    first.append(py::object(py::reinterpret_borrow<py::object>(row)[py::int_(0)]));
  }
  f.attr("seek")(0);
  for (py::handle row : reader(f)) {
    ctl::check_signals();
    rest.append(py::object(py::reinterpret_borrow<py::object>(row)[py::slice(1, PY_SSIZE_T_MAX, 1)]));
  }
  py::object labels = first[py::slice(1, PY_SSIZE_T_MAX, 1)];
  py::object cells = rest[py::slice(1, PY_SSIZE_T_MAX, 1)];
  py::object np = c.global("np");
  py::object text_y = np.attr("array")(labels);
  py::object text_x = np.attr("array")(cells);
  Y = text_y.attr("astype")(np.attr("int32"));
  X = text_x.attr("astype")(np.attr("int32"));
}

// One decimal cell: optional minus, digits, within int32. False for
// anything else (the csv module and NumPy then judge it).
bool parse_cell(const char*& p, const char* end, int32_t& out) {
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  if (p == end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) return false;
    ++p;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// What NumPy makes of no rows: an empty one-dimensional int32 array.
py::object no_rows(const Call& c) {
  py::object np = c.global("np");
  return np.attr("array")(py::list()).attr("astype")(np.attr("int32"));
}

// Whether a buffer's items are 4-byte signed integers in this machine's
// byte order: "i", or "l" where C long has 32 bits (NumPy's int32 on 32-bit
// ARM), with no byte-order prefix or one that means this machine's.
bool native_int32(const char* format, Py_ssize_t itemsize) {
  if (!format || itemsize != 4) return false;
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;
  const char* f = format;
  if (*f == '@' || *f == '=' || (*f == '<' && little) || ((*f == '>' || *f == '!') && !little)) ++f;
  return (f[0] == 'i' || f[0] == 'l') && f[1] == '\0';
}

// A new int32 array of that shape holding the values; null if `np` made
// something else of it.
py::object int32_array(const Call& c, std::vector<py::ssize_t> shape, const std::vector<int32_t>& values) {
  py::object np = c.global("np");
  py::tuple dims(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
  py::object a = np.attr("empty")(dims, py::arg("dtype") = np.attr("int32"));
  Py_buffer view;
  if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return py::object();
  }
  const bool fits = native_int32(view.format, view.itemsize) &&
                    static_cast<size_t>(view.len) == values.size() * 4;
  if (fits && !values.empty()) std::memcpy(view.buf, values.data(), values.size() * 4);
  PyBuffer_Release(&view);
  return fits ? a : py::object();
}

// The whole text, read in blocks with a signal check between them: a read
// of everything at once would not return to check for Ctrl-C before the end
// of the input, which never comes for an endless one (/dev/zero).
py::object read_all(py::handle f) {
  const py::int_ block(kReadBlock);
  py::object part = f.attr("read")(block);
  if (!PyUnicode_Check(part.ptr()) || PyUnicode_GetLength(part.ptr()) < kReadBlock) return part;
  py::list parts;
  parts.append(part);
  for (;;) {
    ctl::check_signals();
    part = f.attr("read")(block);
    if (!PyUnicode_Check(part.ptr())) return part;
    if (PyUnicode_GetLength(part.ptr()) == 0) break;
    parts.append(part);
  }
  return py::str("").attr("join")(parts);
}

// The whole text parsed at once. False when the text holds anything but a
// header without quotes and rows of plain decimal cells of one length, or a
// cell that the csv module would find too long.
bool read_native(const Call& c, py::object f, py::object& Y, py::object& X) {
  if (!real_csv(c, "reader")) return false;
  py::object text;
  try {
    text = read_all(f);
  } catch (py::error_already_set& e) {
    // The csv module's road reports it in its own words.
    if (e.matches(PyExc_UnicodeDecodeError)) return false;
    throw;
  }
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!s) ctl::raise();
  const char* end = s + size;
  const long long limit = c.global("csv").attr("field_size_limit")().cast<long long>();

  const char* eol = static_cast<const char*>(std::memchr(s, '\n', size));
  if (!eol) eol = end;
  if (eol == s) {
    if (size == 0) {  // an empty file: no rows at all
      Y = no_rows(c);
      X = no_rows(c);
      return true;
    }
    return false;  // a blank first row
  }
  const char* cell = s;
  for (const char* q = s; q <= eol; ++q) {
    if (q == eol || *q == ',') {
      if (q - cell >= limit) return false;
      cell = q + 1;
    } else if (*q == '"' || *q == '\0' || *q == '\r') {
      return false;
    }
  }

  std::vector<int32_t> ys, xs;
  long cells_per_row = -1;
  const char* p = eol == end ? end : eol + 1;
  while (p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!line_end) line_end = end;
    long cells = 0;
    for (;;) {
      int32_t v;
      const char* start = p;
      if (!parse_cell(p, line_end, v) || p - start >= limit) return false;
      (cells == 0 ? ys : xs).push_back(v);
      ++cells;
      if (p == line_end) break;
      if (*p != ',') return false;
      ++p;
    }
    if (cells_per_row < 0)
      cells_per_row = cells;
    else if (cells != cells_per_row)
      return false;
    p = line_end == end ? end : line_end + 1;
  }
  py::ssize_t rows = static_cast<py::ssize_t>(ys.size());
  if (rows == 0) {
    Y = no_rows(c);
    X = no_rows(c);
    return true;
  }
  Y = int32_array(c, {rows}, ys);
  X = int32_array(c, {rows, static_cast<py::ssize_t>(cells_per_row - 1)}, xs);
  return Y && X;
}

// ---- writing -------------------------------------------------------------------

std::string header_row() {
  std::string h = "label";
  for (int i = 0; i < kPixels; ++i) h += ",pixel" + std::to_string(i);
  return h + "\r\n";
}

// A str of text known to be ASCII.
py::object ascii_str(const std::string& s) {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (!o) ctl::raise();
  std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
  return py::reinterpret_steal<py::object>(o);
}

// "," and the decimal text of each grey value, padded to four bytes.
struct Cells {
  char text[256][4];
  unsigned char length[256];
  Cells() {
    for (int v = 0; v < 256; ++v) {
      char* t = text[v];
      int n = 0;
      t[n++] = ',';
      if (v >= 100) t[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) t[n++] = static_cast<char>('0' + v / 10 % 10);
      t[n++] = static_cast<char>('0' + v % 10);
      length[v] = static_cast<unsigned char>(n);
      while (n < 4) t[n++] = ' ';
    }
  }
};
const Cells& cell_table() {
  static const Cells cells;
  return cells;
}

// One data row of a 64x64 uint8 picture, formatted here and appended to
// `out`; false when the picture is anything else.
bool native_row(py::handle picture, py::handle label, std::string& out) {
  if (!PyLong_CheckExact(label.ptr())) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(picture.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  bool ok = view.itemsize == 1 && view.len == kPixels && view.format &&
            (std::strcmp(view.format, "B") == 0);
  if (ok) {
    out += py::str(label).cast<std::string>();
    const size_t start = out.size();
    out.resize(start + kPixels * 4 + 2);  // the longest the cells can be
    char* w = &out[start];
    const auto* px = static_cast<const unsigned char*>(view.buf);
    const Cells& cells = cell_table();
    for (int i = 0; i < kPixels; ++i) {
      // Four bytes copied whatever the cell's length (room was made above),
      // then the end moved by its length.
      const unsigned char v = px[i];
      std::memcpy(w, cells.text[v], 4);
      w += cells.length[v];
    }
    *w++ = '\r';
    *w++ = '\n';
    out.resize(static_cast<size_t>(w - out.data()));
  }
  PyBuffer_Release(&view);
  return ok;
}

// The picture as one row: colour decode, grey, 64x64 by area.
py::object picture_row(const Call& c, py::object path) {
  py::object cv2 = c.global("cv2");
  py::object img = cv2.attr("imread")(ctl::cv_text(path));
  py::object gray = cv2.attr("cvtColor")(img, cv2.attr("COLOR_BGR2GRAY"));
  return cv2.attr("resize")(gray, py::make_tuple(kSide, kSide),
                            py::arg("interpolation") = cv2.attr("INTER_AREA"));
}

// The file's byte layer when it is the interpreter's own buffered writer,
// which never keeps what it is given past the call: rows formatted here then
// reach it as bytes straight from our buffer. Else null.
py::object byte_layer(py::handle file) {
  py::object buffer = py::getattr(file, "buffer", py::none());
  py::object io = py::module_::import("_io");
  if (buffer.get_type().is(io.attr("BufferedWriter"))) return buffer;
  return py::object();
}

// Asks the system to start writing what was handed over to the disk now,
// in the background, so that the sync before the file is put in place finds
// little left to do. Only a hint: nothing fails here.
void start_writeback(py::handle file) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  PyObject* fd = PyObject_CallMethod(file.ptr(), "fileno", nullptr);
  if (!fd) {
    PyErr_Clear();
    return;
  }
  const long n = PyLong_AsLong(fd);
  Py_DECREF(fd);
  if (n < 0) {
    PyErr_Clear();
    return;
  }
  sync_file_range(static_cast<int>(n), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

void write_rows(const Call& c, py::handle file, py::object pic_path, py::list classes) {
  py::object os = c.global("os");
  const bool native = real_csv(c, "writer");
  py::object bytes_out = native ? byte_layer(file) : py::object();
  py::object writer;
  // Rows formatted here are handed to the file in blocks from one buffer
  // that lives for the call: one write per row would pass every row
  // straight to the system, being larger than the file's own buffer, and a
  // new text object per block costs page faults and copies. Memory stays
  // bounded by the block.
  std::string pending;
  pending.reserve(kBlock + kPixels * 4 + 64);
  bool text_pending = false;  // rows of the csv module's road still in the text layer
  auto hand_over = [&] {
    if (pending.empty()) return;
    if (bytes_out) {
      // Whatever the text layer holds goes first, in order.
      if (text_pending) file.attr("flush")();
      text_pending = false;
      py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
          pending.data(), static_cast<Py_ssize_t>(pending.size()), PyBUF_READ));
      if (!view) ctl::raise();
      ctl::try_finally([&] { bytes_out.attr("write")(view); },
                       [&] { view.attr("release")(); });
      start_writeback(file);
    } else {
      file.attr("write")(ascii_str(pending));
    }
    pending.clear();
  };
  if (native) {
    pending += header_row();
    hand_over();
  } else {
    writer = c.global("csv").attr("writer")(file);
    py::list header;
    header.append(py::str("label"));
    for (int i = 0; i < kPixels; ++i) header.append(py::str("pixel" + std::to_string(i)));
    writer.attr("writerow")(header);
  }
  py::ssize_t label = 0;
  const py::str slash("/");
  for (py::handle name : classes) {
    py::object lbl = py::int_(label);
    py::object folder = pic_path + slash + name + slash;
    for (py::handle entry : os.attr("listdir")(pic_path + slash + name)) {
      ctl::check_signals();
      py::object small = picture_row(c, folder + entry);
      if (native && native_row(small, lbl, pending)) {
        if (pending.size() >= kBlock) hand_over();
        continue;
      }
      hand_over();
      if (!writer) writer = c.global("csv").attr("writer")(file);
      py::list cells;
      cells.append(lbl);
      for (py::handle v : small.attr("reshape")(-1).attr("tolist")()) cells.append(v);
      writer.attr("writerow")(cells);
      text_pending = true;
    }
    hand_over();
    ctl::print(c, py::str("{:}为{:}").attr("format")(lbl, name));
    ++label;
  }
}

}  // namespace

void read_csv_data(const Call& c, py::object f, py::object& Y, py::object& X) {
  if (read_native(c, f, Y, X)) return;
  f.attr("seek")(0);
  read_with_csv_module(c, f, Y, X);
}

void def_csvdata(ctl::Module& m) {
  m.def("pic2csv", {ctl::arg("pic_path"), ctl::arg("csv_path")}, [](Call& c) {
    py::object pic_path = py::reinterpret_borrow<py::object>(c.arg("pic_path"));
    py::list classes = class_folders(c, pic_path);
    py::object target = c.arg("csv_path") + py::str(".csv");
    // Rows go to a file beside the target, put in place after the last one:
    // a failure leaves no partial CSV and an earlier file untouched.
    write_beside(c, target, "x", [&](py::handle file) { write_rows(c, file, pic_path, classes); });
    ctl::print(c, py::str("csv写入完成"));
    return py::none();
  });
}

}  // namespace mlearn
