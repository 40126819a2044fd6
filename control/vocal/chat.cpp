// Vocal.chat: one sentence to the chat service, its answer kept in chat_ret.
#include "vocal.h"

namespace vocal {
namespace {

// The chat key travels in the query, and requests' errors quote the URL:
// the same error goes on with the key blanked out.
[[noreturn]] void rethrow_without_key(const Call& c, py::error_already_set& e, py::handle key) {
  if (!is_instance(e, c.global("requests").attr("exceptions").attr("RequestException")) ||
      !ctl::truthy(key))
    throw;
  py::str shown = py::str(e.value());
  py::object needle = py::str("key=") + py::reinterpret_borrow<py::object>(key);
  if (!ctl::contains(shown, needle)) throw;
  py::object clean = shown.attr("replace")(needle, py::str("key=***"));
  py::object type = py::reinterpret_borrow<py::object>(e.type());
  py::object err = type(clean);
  err.attr("__suppress_context__") = py::bool_(true);
  PyErr_SetObject(type.ptr(), err.ptr());
  throw py::error_already_set();
}

}  // namespace

void def_chat(ctl::ClassBuilder& b) {
  b.def("chat", {arg("my_text")}, [](Call& c) {
     py::object text = c.global("urllib").attr("parse").attr("quote")(c[1]);
     py::object key = c.global("chat_key");
     py::object base = c.global("chat_url").attr("rstrip")("/");
     py::object url = base + py::str("/api.php?key=") + key + py::str("&appid=0&msg=") + text;
     py::object answer;
     try {
       answer = http_get(c, url);
     } catch (py::error_already_set& e) {
       rethrow_without_key(c, e, key);
     }
     py::setattr(c.self(), "chat_ret", answer.attr("json")()[py::str("content")]);
     return py::none();
   }, method_doc({"获取聊天机器人的回答，通过self.chat_ret返回",
                  ":param my_text: 对机器人说的话，字符串类型", ":return: None"})
          .c_str());
}

}  // namespace vocal
