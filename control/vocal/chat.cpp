// Vocal.chat: one sentence to the chat service, its answer kept in chat_ret.
#include "vocal.h"

namespace vocal {
namespace {

// The chat key travels in the query, and requests' errors quote the URL:
// the same error goes on with the key blanked out, in each form it can take
// there (as given, and %-escaped as it is sent).
[[noreturn]] void rethrow_without_key(const Call& c, py::error_already_set& e,
                                      std::initializer_list<py::handle> forms) {
  if (!is_instance(e, c.global("requests").attr("exceptions").attr("RequestException"))) throw;
  py::object shown = py::str(e.value());
  bool found = false;
  for (py::handle form : forms) {
    if (!ctl::truthy(form) || !ctl::contains(shown, form)) continue;
    shown = shown.attr("replace")(form, py::str("***"));
    found = true;
  }
  if (!found) throw;
  py::object type = py::reinterpret_borrow<py::object>(e.type());
  py::object err = type(shown);
  err.attr("__suppress_context__") = py::bool_(true);
  ctl::raise(err);
}

}  // namespace

void def_chat(ctl::ClassBuilder& b) {
  b.def("chat", {arg("my_text")}, [](Call& c) {
     py::object quote = c.global("urllib").attr("parse").attr("quote");
     py::object text = quote(c.arg("my_text"));
     require_setting(c, "chat_url", "CONTROL_VOCAL_CHAT_URL");
     require_setting(c, "chat_key", "CONTROL_VOCAL_CHAT_KEY");
     py::object key = c.global("chat_key");
     // Escaped whole, so that the key reaches the service as it is written
     // and appears in the URL in this one form.
     py::object sent = quote(key, py::arg("safe") = "");
     py::object base = c.global("chat_url").attr("rstrip")("/");
     py::object url = base + py::str("/api.php?key=") + sent + py::str("&appid=0&msg=") + text;
     py::object answer;
     try {
       answer = http_get(c, url);
     } catch (py::error_already_set& e) {
       rethrow_without_key(c, e, {sent, key});
     }
     py::setattr(c.self(), "chat_ret", answer.attr("json")()[py::str("content")]);
     return py::none();
   }, method_doc({"获取聊天机器人的回答，通过self.chat_ret返回",
                  ":param my_text: 对机器人说的话，字符串类型", ":return: None"})
          .c_str());
}

}  // namespace vocal
