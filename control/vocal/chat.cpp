// Vocal.chat: one sentence to the chat service, its answer kept in chat_ret.
#include "vocal.h"

namespace vocal {
namespace {

// The loggers that may quote a request's URL (urllib3's request line at
// DEBUG, its retries and warnings).
const char* const kUrlLoggers[] = {"urllib3.connectionpool", "urllib3.connection",
                                   "urllib3.poolmanager", "urllib3.util.retry", "requests"};

// text with every form of the key in it replaced by "***".
py::object hidden(py::object text, const py::list& forms) {
  for (py::handle form : forms)
    if (ctl::contains(text, form)) text = text.attr("replace")(form, py::str("***"));
  return text;
}

bool shows(py::handle text, const py::list& forms) {
  for (py::handle form : forms)
    if (ctl::contains(text, form)) return true;
  return false;
}

// The chat key travels in the query, and requests' errors carry the URL in
// their text, their request and their response: the error goes on as a new
// one of its type, its text with the key blanked out and nothing else (an
// answer that is not JSON: its text, the page and the position).
[[noreturn]] void rethrow_without_key(const Call& c, py::error_already_set& e,
                                      const py::list& forms) {
  py::object base = c.global("requests").attr("exceptions").attr("RequestException");
  if (!is_instance(e, base)) throw;
  py::object shown = hidden(py::str(e.value()), forms);
  py::object type = py::reinterpret_borrow<py::object>(e.type());
  py::object err;
  try {
    // An answer that is not JSON keeps the page it got, and an error page
    // may quote the request: the page goes on blanked too.
    if (is_instance(e, py::module_::import("json").attr("JSONDecodeError"))) {
      py::object v = e.value();
      err = type(hidden(v.attr("msg"), forms), hidden(v.attr("doc"), forms), v.attr("pos"));
    } else {
      err = type(shown);
    }
  } catch (py::error_already_set& made) {
    if (!made.matches(PyExc_Exception)) throw;
  }
  if (!err) err = base(shown);
  err.attr("__suppress_context__") = py::bool_(true);
  ctl::raise(err);
}

// A log filter for the time of one request: a record that shows the key is
// formatted and blanked out before any handler sees it.
py::object key_filter(const Call& c, const py::list& forms) {
  return ctl::make_function(c.globals(), "hide_chat_key", "hide_chat_key", false, {arg("record")},
                            [forms](Call& c) {
                              py::handle record = c.arg("record");
                              py::object text = record.attr("getMessage")();
                              if (shows(text, forms)) {
                                py::setattr(record, "msg", hidden(text, forms));
                                py::setattr(record, "args", py::tuple());
                              }
                              return py::object(py::bool_(true));
                            });
}

// The key as text that can be sent; one that is not UTF-8 (from the
// environment, undecodable bytes) is named, never shown.
void require_utf8_key(py::handle key) {
  if (!py::isinstance<py::str>(key)) return;
  bool utf8 = true;
  try {
    key.attr("encode")("utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeError)) throw;
    utf8 = false;
  }
  if (!utf8)
    ctl::raise(PyExc_ValueError,
               "CONTROL_VOCAL_CHAT_KEY is not valid UTF-8 text (vocal.chat_key)");
}

}  // namespace

void def_chat(ctl::ClassBuilder& b) {
  b.def("chat", {arg("my_text")}, [](Call& c) {
     py::object quote = c.global("urllib").attr("parse").attr("quote");
     py::object text = quote(c.arg("my_text"));
     require_setting(c, "chat_url", "CONTROL_VOCAL_CHAT_URL");
     require_setting(c, "chat_key", "CONTROL_VOCAL_CHAT_KEY");
     py::object key = c.global("chat_key");
     require_utf8_key(key);
     // Escaped whole, so that the key reaches the service as it is written
     // and appears in the URL in this one form.
     py::object sent = quote(key, py::arg("safe") = "");
     // A page without a charset is read as Latin-1: the key's UTF-8 bytes
     // read so are a form of it too.
     py::object read_as_latin1 =
         py::isinstance<py::str>(key) ? key.attr("encode")("utf-8").attr("decode")("latin-1")
                                      : py::object(key);
     py::list forms;
     for (py::handle form : {py::handle(sent), py::handle(key), py::handle(read_as_latin1)})
       if (py::isinstance<py::str>(form) && ctl::truthy(form) && !ctl::contains(forms, form))
         forms.append(form);
     py::object base = c.global("chat_url").attr("rstrip")("/");
     py::object url = base + py::str("/api.php?key=") + sent + py::str("&appid=0&msg=") + text;
     py::object logging = py::module_::import("logging");
     py::object filter = key_filter(c, forms);
     py::object content;
     try {
       content = ctl::try_finally(
           [&] {
             for (const char* name : kUrlLoggers)
               logging.attr("getLogger")(name).attr("addFilter")(filter);
             py::object got = http_get(c, url);
             return py::object(got.attr("json")()[py::str("content")]);
           },
           [&] {
             for (const char* name : kUrlLoggers)
               logging.attr("getLogger")(name).attr("removeFilter")(filter);
           });
     } catch (py::error_already_set& e) {
       rethrow_without_key(c, e, forms);
     }
     py::setattr(c.self(), "chat_ret", content);
     return py::none();
   }, method_doc({"获取聊天机器人的回答，通过self.chat_ret返回",
                  ":param my_text: 对机器人说的话，字符串类型", ":return: None"})
          .c_str());
}

}  // namespace vocal
