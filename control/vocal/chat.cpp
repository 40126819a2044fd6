// Vocal.chat: one sentence to the chat service, its answer kept in chat_ret.
#include "vocal.h"

#include <string>

namespace vocal {
namespace {

// The loggers that may quote a request's URL (urllib3's request line at
// DEBUG, its retries and warnings).
const char* const kUrlLoggers[] = {"urllib3.connectionpool", "urllib3.connection",
                                   "urllib3.poolmanager", "urllib3.util.retry", "requests"};

// Lower-case hexadecimal digits of value, at least `width` of them.
std::string hex(unsigned long value, size_t width = 1) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[value % 16]);
    value /= 16;
  } while (value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// A compiled pattern of the key in every form a URL or a web page may echo
// it, character by character, so that forms mixed in one echo match too:
// as written, its UTF-8 bytes percent-encoded once or twice (in either case;
// a login link's next= carries the URL), an HTML reference (named, or
// numeric with or without its semicolon), a JSON escape (\uXXXX in either
// case, a surrogate pair past the BMP, \" \\ \/ and the other short ones),
// a blank as "+" (a form's encoding, "%2B" once more encoded), the UTF-8
// bytes read as Latin-1 (a page that names no charset, a header), and those
// as Python's repr or ascii() show them: \xNN for a byte past ASCII (repr
// escapes \x80 to \xa0 and \xad, ascii() all of them), a control character
// or \' (an error that quotes a line it read, such as BadStatusLine). None
// for an empty key.
py::object key_pattern(py::handle key) {
  py::object text = py::isinstance<py::str>(key)
                        ? py::reinterpret_borrow<py::object>(key)
                        : key.attr("decode")("utf-8", "surrogateescape");
  if (!ctl::truthy(text)) return py::none();
  py::object re = py::module_::import("re");
  py::object escape = re.attr("escape");
  py::str bar("|");
  py::list units;
  for (py::handle ch : text) {
    py::list forms;
    auto add = [&](py::object form) {
      if (!ctl::contains(forms, form)) forms.append(form);
    };
    py::object raw = ch.attr("encode")("utf-8", "surrogateescape");
    add(escape(ch));
    add(escape(raw.attr("decode")("latin-1")));
    std::string percent = "(?i:", twice = "(?i:";
    for (unsigned char b : std::string(py::bytes(raw))) {
      percent += "%" + hex(b, 2);
      twice += "%25" + hex(b, 2);
    }
    add(py::str(percent + ")"));
    add(py::str(twice + ")"));
    unsigned long point = PyUnicode_ReadChar(ch.ptr(), 0);
    if (point >= 0x80) {
      py::object each = py::str("");
      for (unsigned char b : std::string(py::bytes(raw))) {
        py::object latin1 = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(b));
        if (!latin1) ctl::raise();
        each = each + py::str("(?:") + escape(latin1) + py::str("|\\\\x" + hex(b, 2) + ")");
      }
      add(each);
    } else if (!ctl::truthy(ch.attr("isprintable")())) {
      add(py::str("\\\\x" + hex(point, 2)));
    }
    add(py::str("&#0*" + std::to_string(point) + ";?"));
    add(py::str("(?i:&#x0*" + hex(point) + ";?)"));
    std::string json = point < 0x10000 ? "\\\\u" + hex(point, 4)
                                       : "\\\\u" + hex(0xd800 + ((point - 0x10000) >> 10), 4) +
                                             "\\\\u" + hex(0xdc00 + ((point - 0x10000) & 0x3ff), 4);
    add(py::str("(?i:" + json + ")"));
    const char* named = point == '&'    ? "&amp;"
                        : point == '<'  ? "&lt;"
                        : point == '>'  ? "&gt;"
                        : point == '"'  ? "&quot;"
                        : point == '\'' ? "&apos;|\\\\'"
                        : point == ' '  ? "\\+|(?i:%2b)"
                                        : nullptr;
    if (named) add(py::str(named));
    const char* short_escape = point == '"'    ? "\""
                               : point == '\\' ? "\\"
                               : point == '/'  ? "/"
                               : point == '\b' ? "b"
                               : point == '\f' ? "f"
                               : point == '\n' ? "n"
                               : point == '\r' ? "r"
                               : point == '\t' ? "t"
                                               : nullptr;
    if (short_escape) add(escape(py::str(std::string("\\") + short_escape)));
    units.append(py::str("(?:") + bar.attr("join")(forms) + py::str(")"));
  }
  return re.attr("compile")(py::str("").attr("join")(units));
}

// text with every echo of the key in it replaced by "***".
py::object hidden(py::object text, py::handle pattern) {
  if (pattern.is_none() || !py::isinstance<py::str>(text)) return text;
  return pattern.attr("sub")(py::str("***"), text);
}

bool shows(py::handle text, py::handle pattern) {
  return !pattern.is_none() && py::isinstance<py::str>(text) &&
         !pattern.attr("search")(text).is_none();
}

// The error's text; one whose str() fails shows nothing of it.
py::object text_of(py::handle error, bool* failed = nullptr) {
  try {
    return py::str(error);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (failed) *failed = true;
  return py::str("");
}

// Whether an error may hold the key: requests' (the request, its URL and
// the answer), urllib3's (the URL, the pool), a JSON decoding error (the
// page), or one whose text shows it (or cannot be read).
bool may_hold_key(const Call& c, py::handle error, py::handle pattern) {
  py::object kinds[] = {c.global("requests").attr("exceptions").attr("RequestException"),
                        py::module_::import("urllib3.exceptions").attr("HTTPError"),
                        py::module_::import("json").attr("JSONDecodeError")};
  for (const py::object& kind : kinds)
    if (py::isinstance(error, kind)) return true;
  bool failed = false;
  py::object text = text_of(error, &failed);
  return failed || shows(text, pattern);
}

// The error as it may go on: a new one of its type, its text with the key
// blanked out and nothing else: no request, response or chain (an answer
// that is not JSON keeps its text, the page and the position, blanked). A
// type that a text alone does not make (urllib3's take their pool or
// connection) gives way to the nearest of its bases that does.
py::object without_key(py::handle error, py::handle pattern) {
  py::object type = py::type::of(error);
  py::object err;
  auto attempt = [&](auto&& make) {
    try {
      err = make();
    } catch (py::error_already_set& made) {
      if (!made.matches(PyExc_Exception)) throw;
    }
  };
  if (py::isinstance(error, py::module_::import("json").attr("JSONDecodeError")))
    attempt([&] {
      return type(hidden(error.attr("msg"), pattern), hidden(error.attr("doc"), pattern),
                  error.attr("pos"));
    });
  py::object shown = hidden(text_of(error), pattern);
  for (py::handle cls : type.attr("__mro__")) {
    if (err) break;
    if (PyType_Check(cls.ptr()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
      attempt([&] { return cls(shown); });
  }
  if (!err) err = py::reinterpret_borrow<py::object>(PyExc_BaseException)(shown);
  err.attr("__suppress_context__") = py::bool_(true);
  return err;
}

// Every error in the chain below `top` (causes and contexts) that may hold
// the key is put back by its blanked copy, or cut off where none can be
// made, so that a Ctrl-C landing in a clean-up goes on with the error it
// interrupted as its context, blanked. One that goes on as it is loses its
// traceback: the frames of requests and urllib3 keep the URL in their
// locals. The walk stops at `entry`.
void blank_chain(const Call& c, py::handle top, py::handle entry, py::handle pattern) {
  walk_chain(top, entry, [&](py::handle link, const char* name, py::handle next) {
    if (!may_hold_key(c, next, pattern)) {
      py::setattr(next, "__traceback__", py::none());
      return true;
    }
    py::object blanked = py::none();
    try {
      blanked = without_key(next, pattern);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    // Setting a cause sets __suppress_context__ too: it keeps its value.
    py::object suppress = link.attr("__suppress_context__");
    py::setattr(link, name, blanked);
    py::setattr(link, "__suppress_context__", suppress);
    return false;
  });
}

// The chat key travels in the query, and requests' errors carry the URL in
// their text, their request and their response: such an error goes on
// blanked (without_key). Any other error goes on itself, its chain blanked:
// a Ctrl-C in a clean-up has the request's error as its context. Where the
// chain cannot be blanked, it is cut off: the Ctrl-C goes on all the same.
// Whatever goes on starts its traceback at the call, since the frames it
// went through keep the URL in their locals.
[[noreturn]] void rethrow_without_key(const Call& c, py::error_already_set& e,
                                      py::handle pattern, py::handle entry) {
  py::object error = e.value();
  bool holds = true;
  try {
    holds = may_hold_key(c, error, pattern);
    if (!holds) blank_chain(c, error, entry, pattern);
  } catch (py::error_already_set& failed) {
    if (!failed.matches(PyExc_Exception)) ctl::raise_from_here(failed.value());
    if (!holds) {
      py::setattr(error, "__cause__", py::none());
      py::setattr(error, "__context__", py::none());
    }
  }
  if (holds) {
    py::object blanked;
    try {
      blanked = without_key(error, pattern);
    } catch (py::error_already_set& failed) {
      ctl::raise_from_here(failed.value());
    }
    ctl::raise(blanked);
  }
  ctl::raise_from_here(error);
}

// A log filter for the time of one request: a record that shows the key is
// formatted and blanked out before any handler sees it. Its exception (urllib3
// warns of a header it cannot parse with exc_info, quoting the header) is
// formatted here and blanked, which a Formatter then writes as it is, and
// becomes a blanked copy without the traceback, whose frames hold the URL in
// their locals.
py::object key_filter(const Call& c, py::object pattern) {
  return ctl::make_function(c.globals(), "hide_chat_key", "hide_chat_key", false, {arg("record")},
                            [pattern](Call& c) {
    py::handle record = c.arg("record");
    py::object text = record.attr("getMessage")();
    if (shows(text, pattern)) {
      py::setattr(record, "msg", hidden(text, pattern));
      py::setattr(record, "args", py::tuple());
    }
    py::object info = record.attr("exc_info");
    if (ctl::truthy(info) && !info.attr("__getitem__")(1).is_none()) {
      py::object shown = record.attr("exc_text");
      if (!ctl::truthy(shown))
        shown = py::module_::import("logging").attr("Formatter")().attr("formatException")(info);
      py::setattr(record, "exc_text", hidden(shown, pattern));
      py::object clean = without_key(info.attr("__getitem__")(1), pattern);
      py::setattr(record, "exc_info", py::make_tuple(py::type::of(clean), clean, py::none()));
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
     py::object entry = handled_now();
     py::object pattern = py::none();
     try {
       py::object quote = c.global("urllib").attr("parse").attr("quote");
       py::object text = quote(c.arg("my_text"));
       require_setting(c, "chat_url", "CONTROL_VOCAL_CHAT_URL");
       require_setting(c, "chat_key", "CONTROL_VOCAL_CHAT_KEY");
       py::object key = c.global("chat_key");
       require_utf8_key(key);
       // Escaped whole, so that the key reaches the service as it is written
       // and appears in the URL in this one form.
       py::object sent = quote(key, py::arg("safe") = "");
       py::object base = c.global("chat_url").attr("rstrip")("/");
       py::object url = base + py::str("/api.php?key=") + sent + py::str("&appid=0&msg=") + text;
       py::object logging = py::module_::import("logging");
       pattern = key_pattern(key);
       py::object filter = key_filter(c, pattern);
       py::object content = ctl::try_finally(
           [&] {
             for (const char* name : kUrlLoggers)
               logging.attr("getLogger")(name).attr("addFilter")(filter);
             return http_get(c, url, [&](py::handle got) {
               return py::object(json_answer(c, got)[py::str("content")]);
             });
           },
           [&] {
             for (const char* name : kUrlLoggers)
               logging.attr("getLogger")(name).attr("removeFilter")(filter);
           });
       py::setattr(c.self(), "chat_ret", content);
     } catch (py::error_already_set& e) {
       rethrow_without_key(c, e, pattern, entry);
     }
     return py::none();
   }, method_doc({"获取聊天机器人的回答，通过self.chat_ret返回",
                  ":param my_text: 对机器人说的话，字符串类型", ":return: None"})
          .c_str());
}

}  // namespace vocal
