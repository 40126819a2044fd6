// control.fileio: text, JSON and CSV files in the fileio data directory.
#include <Python.h>

#include "ctl.h"

namespace py = pybind11;
using ctl::arg;
using ctl::Call;
using ctl::method_doc;

namespace {

// main_path + f_path + name, with the globals as they are now.
py::object data_file(const Call& c, py::handle name) {
  // Plain `+` on the three objects: with str values this is text concatenation, so main_path
  // "data/", f_path "fileio/" and "a.txt" give "data/fileio/a.txt". The globals are read at each
  // call, so a script that rebinds them changes where later files go.
  return c.global("main_path") + c.global("f_path") + py::reinterpret_borrow<py::object>(name);
}

// Every file method goes through self.file, the object that __init__ opened, so they all act on
// whatever that attribute holds when called.
py::object file_of(const Call& c) { return c.self().attr("file"); }

// `a - 1` with the interpreter's subtraction.
py::object minus_one(py::handle a) {
  // Turns the 1-based numbers of the help texts into Python indexes: 3 gives 2, while 0 gives -1,
  // which Python's indexing takes as the last item.
  return py::reinterpret_borrow<py::object>(a) - py::int_(1);
}

// `[:]`
py::object whole_range() { return ctl::slice({}, {}); }

// write(message), write_lines(lines): the argument handed to the file's method.
py::object to_file(const Call& c, const char* method, const char* param) {
  // The file method's own return value (the count that write returns) is dropped, and the method
  // returns None.
  file_of(c).attr(method)(c.arg(param));
  return py::none();
}

void def_common_file(ctl::Module& m) {
  auto cls = m.cls("Common_file");

  cls.def("__init__", {arg("file_name"), arg("mode")}, [](Call& c) {
    py::handle self = c.self();
    py::handle mode = c.arg("mode");
    // Only the exact mode "w" warns and pauses; "w+" or "a" open at once.
    if (ctl::eq(mode, py::str("w"))) {
      ctl::print(c, py::str("警告：使用写入模式会清除原文件所有内容！"));
      // The answer does not matter: the pause gives a chance to stop first.
      c.global("input")(py::str("请输入任意字符继续："));
    }
    py::object path = data_file(c, c.arg("file_name"));
    py::setattr(self, "file_name", path);
    // file_name is already set when open runs, so it stays set even if open raises. The file is
    // opened as UTF-8 whatever the platform's default, and stays open until close() is called.
    py::setattr(self, "file", c.global("open")(path, mode, py::arg("encoding") = "utf-8"));
    return py::none();
  }, method_doc({"",
                 ":param file_name: 需要打开的文件名称。目前支持txt,json",
                 ":param mode: 模式为写入模式，即 mode='w'"}).c_str());

  cls.def("close", {}, [](Call& c) {
    // Closes first, so if close raises, the message is not printed.
    file_of(c).attr("close")();
    ctl::print(c, py::str(" \n文件已关闭"));
    return py::none();
  }, method_doc({"关闭文件", ":return:"}).c_str());

  cls.def("read_all", {}, [](Call& c) { return py::object(file_of(c).attr("read")()); },
          method_doc({"获取文件中所有内容", ":return: 返回文件中的所有内容"}).c_str());

  cls.def("read_a_line", {}, [](Call& c) { return py::object(file_of(c).attr("readline")()); },
          method_doc({"获取文件当前行的内容", ":return: 返回文件中当前行的内容"}).c_str());

  cls.def("read_random_line", {arg("num")}, [](Call& c) {
    py::object index = minus_one(c.arg("num"));
    // readlines reads from the current position to the end, so after read_a_line the numbering
    // starts at the next unread line, and the file is left at its end; seek() is needed before
    // another lookup. A number past the lines raises IndexError.
    py::object lines = file_of(c).attr("readlines")();
    return py::object(lines[index]);
  }, method_doc({"返回文件中第某行的内容",
                 ":param num: 选择的第几行，数据类型：int",
                 ":return: 返回第num行全部内容"}).c_str());

  cls.def("tell", {}, [](Call& c) { return py::object(file_of(c).attr("tell")()); },
          method_doc({"返回文件中当前读取位置", ":return:返回文件中当前读取位置"}).c_str());

  cls.def("seek", {}, [](Call& c) {
    // Always back to offset 0: the method takes no position.
    file_of(c).attr("seek")(0);
    return py::none();
  }, method_doc({"文件（f）回到初始读取位置", ":return:"}).c_str());

  cls.def("write", {arg("message")}, [](Call& c) { return to_file(c, "write", "message"); },
          method_doc({"向文件（f）写入内容（message）", ":param message: 向文件写入的内容",
                      ":return:"}).c_str());

  cls.def("write_lines", {arg("lines")}, [](Call& c) { return to_file(c, "writelines", "lines"); },
          method_doc({"向文件（f）写入序列（line）", ":param lines: 向文件写入的序列",
                      ":return:"}).c_str());

  cls.done();
}

void def_json(ctl::Module& m) {
  // Json derives from Common_file, so it is opened by that __init__ (with its warning for mode
  // "w") and has its read, write and close methods.
  auto cls = m.cls("Json", py::make_tuple(m.get("Common_file")));

  // json is looked up in the module globals at each call, and load reads from the file's current
  // position.
  cls.def("load", {}, [](Call& c) { return py::object(c.global("json", "load")(file_of(c))); });

  cls.def("dump", {arg("message")}, [](Call& c) {
    c.global("json", "dump")(c.arg("message"), file_of(c));
    return py::none();
  });

  cls.done();
}

py::object table_of(const Call& c) { return c.self().attr("csv"); }

// print_head(head), print_tail(tail): the table's head(n) or tail(n), printed.
py::object print_end(const Call& c, const char* end) {
  // The argument has the same name as the DataFrame method, so print_head(3) prints table.head(3).
  ctl::print(c, table_of(c).attr(end)(c.arg(end)));
  return py::none();
}

// `table.iloc[row, column]`
py::object cell(const Call& c, py::handle row, py::handle column) {
  // Positional, not by label: row and column count from 0 here, after minus_one.
  return table_of(c).attr("iloc")[py::make_tuple(row, column)];
}

void def_csv(ctl::Module& m) {
  auto cls = m.cls("CSV");

  cls.def("__init__", {arg("file_name")}, [](Call& c) {
    py::handle self = c.self();
    py::object path = data_file(c, c.arg("file_name"));
    py::setattr(self, "file_name", path);
    // The whole file is read into a pandas DataFrame now; later methods work on that table, not on
    // the file.
    py::setattr(self, "csv", c.global("pd", "read_csv")(path, py::arg("encoding") = "utf-8"));
    // shape is taken once here: dropna and fillna replace csv but leave this value as it was read.
    py::setattr(self, "shape", self.attr("csv").attr("shape"));
    return py::none();
  }, method_doc({"",
                 ":param file_name: csv文件的名称，通常放置在 ../resources/assets/class/fileio/内"}).c_str());

  cls.def("print_head", {arg("head")}, [](Call& c) { return print_end(c, "head"); },
          method_doc({"# 打印csv文件（f）中前（数字head，默认5）行",
                      ":param head: 打开文件中前面的行数，默认为5行。数据类型：int",
                      ":return:"}).c_str());

  cls.def("print_tail", {arg("tail")}, [](Call& c) { return print_end(c, "tail"); },
          method_doc({"打印csv文件（f）中后（数字tail，默认5）行",
                      ":param tail: 打开文件中后面的行数，默认为5行。数据类型：int",
                      ":return:"}).c_str());

  cls.def("print_describe", {}, [](Call& c) {
    ctl::print(c, table_of(c).attr("describe")());
    return py::none();
  }, method_doc({"打印csv文件（f）中的汇总统计", ":return:"}).c_str());

  cls.def("get_a_row", {arg("row")}, [](Call& c) {
    // Row 1 gives iloc[0, :], the first data row under the header line, as a Series.
    return cell(c, minus_one(c.arg("row")), whole_range());
  }, method_doc({"获取csv文件（f）中第（数字row，默认1，下同）行",
                 ":param row: 想要获取行的行数。数据类型：int",
                 ":return:"}).c_str());

  cls.def("get_a_column", {arg("column")}, [](Call& c) {
    // Column 1 gives iloc[:, 0], the first column, with every row.
    return cell(c, whole_range(), minus_one(c.arg("column")));
  }, method_doc({"csv文件（f）中第（数字column）列",
                 ":param column: 想要获取列的列数。数据类型：int",
                 ":return:"}).c_str());

  cls.def("get_directory", {arg("row"), arg("column")}, [](Call& c) {
    py::object row = minus_one(c.arg("row"));
    py::object column = minus_one(c.arg("column"));
    return cell(c, row, column);
  }, method_doc({"csv文件（f）中第（数字row）行、第（数字column）列的元素",
                 ":param row: 第几行。数据类型：int",
                 ":param column: 第几列。数据类型：int",
                 ":return: 返回该行该列的元素"}).c_str());

  // The cleaned table replaces the one read: the help texts promise the
  // blanks are gone afterwards.
  cls.def("dropna", {}, [](Call& c) {
    py::setattr(c.self(), "csv", table_of(c).attr("dropna")());
    return py::none();
  }, method_doc({"删除csv文件（f）中的所有空白值", ":return:"}).c_str());

  cls.def("fillna", {arg("x")}, [](Call& c) {
    // fillna without inplace returns a new table, which replaces the stored one.
    py::setattr(c.self(), "csv", table_of(c).attr("fillna")(c.arg("x")));
    return py::none();
  }, method_doc({"用（x）替换csv文件（f）中的所有空白值",
                 ":param x: 用x来替代csv中所有的空白值",
                 ":return:"}).c_str());

  cls.done();
}

}  // namespace

CTL_MODULE(fileio, module) {
  ctl::Module m(module);
  m.set("os", m.import("os"));
  m.set("pd", m.import("pandas"));
  for (const char* name : {"json", "sys", "re"}) m.set(name, m.import(name));
  m.set("system_platform", m.get("sys").attr("platform"));
  ctl::bind_data_root(m);
  m.set("f_path", py::str("fileio/"));

  py::object dir = m.get("main_path") + m.get("f_path");
  py::object os = m.get("os");
  // Makes the data directory at import when it is missing; makedirs also makes any missing
  // parents.
  if (!ctl::truthy(os.attr("path").attr("exists")(dir))) os.attr("makedirs")(dir);

  def_common_file(m);
  def_json(m);
  def_csv(m);
}
