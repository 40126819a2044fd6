// The module's web requests: one GET, bounded as a whole by the time-out,
// never following a redirect.
#include "vocal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vocal {
namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds left until the deadline held in obj._control_deadline; a deadline
// already passed raises the socket module's time-out, which urllib3 and
// requests report as their own.
double left(py::handle obj) {
  double rest = obj.attr("_control_deadline").cast<double>() - now();
  if (rest <= 0) {
    ctl::raise(py::module_::import("socket").attr("timeout"), "timed out");
  }
  return rest;
}

py::object method(const Call& c, const char* cls, const char* name, std::vector<ctl::Param> params,
                  ctl::Body body) {
  return ctl::make_function(c.globals(), name, std::string(cls) + "." + name, true,
                            std::move(params), std::move(body));
}

py::object make_type(const char* name, py::object base, py::dict ns) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(py::str(name), py::make_tuple(base), ns);
}

// A connected socket whose reads and writes all end by one deadline: a
// server that trickles its answer a byte at a time cannot stretch the
// request past it, as it can a time-out that each read gets anew.
py::object deadline_socket_class(const Call& c) {
  const char* cls = "DeadlineSocket";
  py::dict ns;
  ns["__module__"] = c.globals()["__name__"];
  ns["__init__"] = method(c, cls, "__init__", {arg("sock"), arg("deadline")}, [](Call& c) {
    py::setattr(c.self(), "_sock", c.arg("sock"));
    py::setattr(c.self(), "_control_deadline", c.arg("deadline"));
    return py::none();
  });
  auto arm = [](const Call& c) {
    py::object sock = c.self().attr("_sock");
    sock.attr("settimeout")(left(c.self()));
    return sock;
  };
  ns["recv_into"] = method(c, cls, "recv_into", {arg("buffer"), arg("nbytes", 0), arg("flags", 0)},
                           [arm](Call& c) {
                             return arm(c).attr("recv_into")(c.arg("buffer"), c.arg("nbytes"),
                                                             c.arg("flags"));
                           });
  ns["recv"] = method(c, cls, "recv", {arg("bufsize"), arg("flags", 0)},
                      [arm](Call& c) { return arm(c).attr("recv")(c.arg("bufsize"), c.arg("flags")); });
  ns["sendall"] = method(c, cls, "sendall", {arg("data"), arg("flags", 0)},
                         [arm](Call& c) { return arm(c).attr("sendall")(c.arg("data"), c.arg("flags")); });
  ns["send"] = method(c, cls, "send", {arg("data"), arg("flags", 0)},
                      [arm](Call& c) { return arm(c).attr("send")(c.arg("data"), c.arg("flags")); });
  // http.client reads the answer through makefile("rb"): a buffered reader
  // over this object's reads, counted on the socket as socket.makefile does.
  ns["makefile"] = method(c, cls, "makefile",
                          {arg("mode", "r"), arg("buffering", py::none()),
                           arg("encoding", py::none()), arg("errors", py::none()),
                           arg("newline", py::none())},
                          [](Call& c) {
                            py::object sock = c.self().attr("_sock");
                            py::object raw =
                                py::module_::import("socket").attr("SocketIO")(c.self(), "rb");
                            sock.attr("_io_refs") = py::object(sock.attr("_io_refs")) + py::int_(1);
                            return py::module_::import("io").attr("BufferedReader")(raw);
                          });
  ns["__getattr__"] = method(c, cls, "__getattr__", {arg("name")}, [](Call& c) {
    return py::getattr(c.self().attr("_sock"), c.arg("name"));
  });
  return make_type(cls, ctl::builtin("object"), ns);
}

// The worker of connect_within: the base class's connection, or its error,
// into the box; one made after the caller has gone is closed. Releases
// `done` (held by the caller) when over.
py::object connect_worker(const Call& c) {
  return ctl::make_function(c.globals(), "connect", "connect", false,
                            {arg("conn"), arg("box"), arg("done")}, [](Call& c) {
    py::handle conn = c.arg("conn");
    py::dict box = py::reinterpret_borrow<py::dict>(c.arg("box"));
    try {
      py::object sock = conn.attr("_control_base").attr("_new_conn")(conn);
      box["sock"] = sock;
      if (box.contains("gone")) ctl::best_effort([&] { sock.attr("close")(); });
    } catch (py::error_already_set& e) {
      box["error"] = e.value();
    }
    c.arg("done").attr("release")();
    return py::none();
  });
}

// Runs `step` of making connection `conn`; the socket's time-out in it is
// urllib3's ConnectTimeoutError `what` (raised outside the catch, so that it
// does not carry the time-out as its context).
template <typename Step>
void in_time(py::handle conn, const char* what, Step&& step) {
  bool timed_out = false;
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(py::module_::import("socket").attr("timeout"))) throw;
    timed_out = true;
  }
  if (timed_out)
    ctl::raise(py::module_::import("urllib3.exceptions").attr("ConnectTimeoutError")(conn, what));
}

// The base class's connection, made in a worker thread: the name lookup in
// it keeps the resolver's own time (10 s and more when a name server never
// answers) and no Ctrl-C ends it. The caller waits only for what is left
// of the deadline, and a Ctrl-C ends the wait at once; a worker still
// running is left to finish on its own. The worker is started and awaited
// through a plain lock, never threading's Event or Condition (Thread.start
// waits on one): a Ctrl-C landing between their steps leaves their lock
// released twice, and "release unlocked lock" goes on in its place.
py::object connect_within(const Call& c, py::handle self) {
  py::object thread = py::module_::import("_thread");
  py::dict box;
  py::object done = thread.attr("allocate_lock")();
  done.attr("acquire")();
  thread.attr("start_new_thread")(connect_worker(c), py::make_tuple(self, box, done));
  ctl::undo_on_error(
      [&] {
        in_time(self, "the connection was not made in time", [&] {
          while (!ctl::truthy(done.attr("acquire")(true, std::min(left(self), 0.05))))
            ctl::check_signals();
        });
        // A press that came as the lock was taken: raised here, where the
        // socket is closed, not in urllib3 once it has been handed over.
        ctl::check_signals();
      },
      [&] {
        box["gone"] = py::bool_(true);
        if (box.contains("sock")) ctl::best_effort([&] { box["sock"].attr("close")(); });
      });
  if (box.contains("error")) ctl::raise(box["error"]);
  return box["sock"];
}

// urllib3's connection class base, made to connect within what is left of
// the deadline and to hand http.client the deadline socket.
// Every connection it makes is put in `opened`, for the call to close.
py::object connection_class(const Call& c, py::object base, py::object sock_cls, double deadline,
                            py::handle opened) {
  std::string name = py::str(base.attr("__name__"));
  py::dict ns;
  ns["__module__"] = c.globals()["__name__"];
  ns["_control_deadline"] = py::float_(deadline);
  ns["_control_base"] = base;
  ns["_control_socket"] = sock_cls;
  ns["_control_opened"] = opened;
  ns["_new_conn"] = method(c, name.c_str(), "_new_conn", {}, [](Call& c) {
    py::handle self = c.self();
    self.attr("_control_opened").attr("append")(self);
    py::setattr(self, "timeout", py::float_(left(self)));
    py::object sock = connect_within(c, self);
    // The connection owns the socket before any Python code runs again: a
    // Ctrl-C that urllib3 raises before it stores what this returns leaves
    // it to the connection's close, not to the garbage collector.
    py::setattr(self, "sock", sock);
    sock.attr("settimeout")(left(self));  // the TLS handshake too
    return sock;
  });
  // Through a proxy, an HTTPS request first asks the proxy for a tunnel
  // (CONNECT) and reads its answer line by line: those reads end by the
  // deadline too, and what is left of it bounds the TLS handshake after.
  // Time running out here is a connection that could not be made.
  ns["_tunnel"] = method(c, name.c_str(), "_tunnel", {}, [](Call& c) {
    py::handle self = c.self();
    py::object raw = self.attr("sock");
    in_time(self, "the proxy's tunnel was not set up in time", [&] {
      py::setattr(self, "sock",
                  self.attr("_control_socket")(raw, self.attr("_control_deadline")));
      ctl::try_finally([&] { self.attr("_control_base").attr("_tunnel")(self); },
                       [&] { py::setattr(self, "sock", raw); });
      raw.attr("settimeout")(left(self));
    });
    return py::none();
  });
  ns["connect"] = method(c, name.c_str(), "connect", {}, [](Call& c) {
    py::handle self = c.self();
    self.attr("_control_base").attr("connect")(self);
    py::setattr(self, "sock",
                self.attr("_control_socket")(self.attr("sock"), self.attr("_control_deadline")));
    return py::none();
  });
  return make_type(name.c_str(), base, ns);
}

// The pool classes of a pool manager, each made to open its connections as
// above. Built on the manager's own classes, so that a proxy's (SOCKS, say)
// keep what they add.
void bound_pools(const Call& c, py::handle manager, py::handle sock_cls, py::handle deadline,
                 py::handle opened) {
  py::dict pools;
  for (py::handle item : manager.attr("pool_classes_by_scheme").attr("items")()) {
    auto kv = ctl::unpack(item, 2);
    py::object base = kv[1];
    py::object connection = connection_class(c, base.attr("ConnectionCls"),
                                             py::reinterpret_borrow<py::object>(sock_cls),
                                             deadline.cast<double>(), opened);
    py::dict ns;
    ns["__module__"] = base.attr("__module__");
    ns["ConnectionCls"] = connection;
    pools[kv[0]] = make_type(py::str(base.attr("__name__")).cast<std::string>().c_str(), base, ns);
  }
  py::setattr(manager, "pool_classes_by_scheme", pools);
  py::setattr(manager, "_control_bound", py::bool_(true));
}

// requests' transport with the deadline on every pool it opens: its own
// pool manager's, and the proxy managers it makes for HTTP_PROXY and
// HTTPS_PROXY (proxy_manager_for), which are not its pool manager. Every
// connection it makes goes into the list `opened`.
py::object bounded_adapter(const Call& c, double deadline, py::handle opened) {
  py::object base = c.global("requests").attr("adapters").attr("HTTPAdapter");
  py::object sock_cls = deadline_socket_class(c);
  py::dict ns;
  ns["__module__"] = c.globals()["__name__"];
  ns["_control_base"] = base;
  ns["_control_socket"] = sock_cls;
  ns["_control_deadline"] = py::float_(deadline);
  ns["_control_opened"] = opened;
  ns["proxy_manager_for"] = method(c, "HTTPAdapter", "proxy_manager_for", {arg("proxy")},
                                   [](Call& c) {
    py::handle self = c.self();
    py::object manager = self.attr("_control_base").attr("proxy_manager_for")(self, c.arg("proxy"));
    if (!py::hasattr(manager, "_control_bound"))
      bound_pools(c, manager, self.attr("_control_socket"), self.attr("_control_deadline"),
                  self.attr("_control_opened"));
    return manager;
  });
  py::object adapter = make_type("HTTPAdapter", base, ns)();
  bound_pools(c, adapter.attr("poolmanager"), sock_cls, py::float_(deadline), opened);
  return adapter;
}

// Bytes read from the connection, and most bytes one decoding step makes.
constexpr long kRawRead = 16384;
constexpr long kStep = 65536;
// Encodings stacked deeper than this are refused: each costs a decoder.
constexpr size_t kMostEncodings = 5;

// The answer's body as the service sent it, then each content encoding
// undone in turn, in steps that never make more than kStep bytes. The
// libraries undo a whole layer at once, without a bound: a few kilobytes
// named gzip twice decode to gigabytes. Here the size limit counts what the
// steps make, and the deadline and a Ctrl-C are seen between steps.
class Body {
 public:
  Body(const Call& c, py::handle answer, double deadline)
      : answer_(py::reinterpret_borrow<py::object>(answer)),
        exceptions_(c.global("requests").attr("exceptions")),
        zlib_(py::module_::import("zlib")),
        deadline_(deadline) {
    py::object header = answer.attr("headers").attr("get")("Content-Encoding", "");
    std::vector<py::object> names;
    for (py::handle part : header.attr("split")(",")) {
      py::object name = part.attr("strip")().attr("lower")();
      if (ctl::truthy(name) && !eq(name, py::str("identity"))) names.push_back(name);
    }
    if (names.size() > kMostEncodings)
      refuse("the service's answer names " + std::to_string(names.size()) +
             " content encodings; at most " + std::to_string(kMostEncodings) + " are undone");
    // The last encoding named was applied last: it is undone first.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      bool gzip = eq(*name, py::str("gzip")) || eq(*name, py::str("x-gzip"));
      if (!gzip && !eq(*name, py::str("deflate")))
        refuse("the service's answer is encoded as " + py::repr(*name).cast<std::string>() +
               ", which is not undone");
      Layer layer;
      layer.name = py::str(*name);
      layer.gzip = gzip;
      layer.obj = decoder(gzip ? 16 + 15 : 15);
      layers_.push_back(std::move(layer));
    }
  }

  // At most n bytes of the decoded body; empty at its end.
  py::bytes pull(long n) { return pull(layers_.size(), n); }

  long long raw_total() const { return raw_total_; }

 private:
  struct Layer {
    std::string name;
    bool gzip = false;
    py::object obj;             // zlib's decompressor of the member under way
    py::bytes pending{""};      // input not yet taken
    bool fed = false;           // obj has taken input
    bool full = false;          // the last step filled its output: more may wait
    bool raw_deflate = false;   // "deflate" sent without zlib's wrapper
    bool done = false;
    int members = 0;            // gzip members ended
  };

  py::object decoder(int wbits) { return zlib_.attr("decompressobj")(wbits); }

  [[noreturn]] void refuse(const std::string& why) {
    ctl::raise(exceptions_.attr("ContentDecodingError")(py::str(why)));
  }

  void tick() {
    ctl::check_signals();
    if (now() >= deadline_)
      ctl::raise(exceptions_.attr("ReadTimeout")(
          py::str("the service's answer was not read to its end within the time-out "
                  "(CONTROL_VOCAL_TIMEOUT)")));
  }

  py::bytes read_raw(long n) {
    tick();
    py::object data;
    try {
      data = answer_.attr("raw").attr("read")(n, py::arg("decode_content") = false);
    } catch (py::error_already_set& e) {
      // As requests' own reading of a body reports them, but for the time
      // running out: requests makes that a ConnectionError, which a script's
      // `except requests.Timeout` would miss.
      static const char* const kMapped[][2] = {{"ProtocolError", "ChunkedEncodingError"},
                                               {"DecodeError", "ContentDecodingError"},
                                               {"ReadTimeoutError", "ReadTimeout"},
                                               {"SSLError", "SSLError"}};
      py::object from = py::module_::import("urllib3.exceptions");
      for (const auto& pair : kMapped)
        if (is_instance(e, from.attr(pair[0]))) ctl::raise(exceptions_.attr(pair[1])(e.value()));
      throw;
    }
    if (data.is_none()) return py::bytes("");
    raw_total_ += static_cast<long long>(py::len(data));
    return py::reinterpret_borrow<py::bytes>(data);
  }

  // At most n bytes of level k: 0 is the body as sent, k undoes layers_[k-1].
  py::bytes pull(size_t k, long n) {
    if (k == 0) return read_raw(n);
    Layer& l = layers_[k - 1];
    while (!l.done) {
      tick();
      if (ctl::truthy(l.obj.attr("eof"))) {
        if (!l.gzip) break;  // what follows a deflate stream is not part of it
        // Another gzip member may follow.
        ++l.members;
        l.pending = l.obj.attr("unused_data");
        l.obj = decoder(16 + 15);
        l.fed = l.full = false;
      }
      if (py::len(l.pending) == 0 && !l.full) {
        l.pending = pull(k - 1, kRawRead);
        if (py::len(l.pending) == 0) break;  // a cut stream ends with what came, as requests ends it
      }
      py::object out;
      bool bad = false;
      try {
        out = l.obj.attr("decompress")(l.pending, n);
      } catch (py::error_already_set& e) {
        if (!e.matches(zlib_.attr("error"))) throw;
        bad = true;
      }
      if (bad) {
        if (!l.fed && !l.gzip && !l.raw_deflate) {
          l.raw_deflate = true;
          l.obj = decoder(-15);
          continue;
        }
        if (!l.fed && l.members > 0) break;  // bytes after the last member, as requests allows
        refuse("the service's answer is not valid " + l.name);
      }
      l.fed = true;
      l.pending = l.obj.attr("unconsumed_tail");
      long got = static_cast<long>(py::len(out));
      l.full = got == n;
      if (got > 0) return py::reinterpret_borrow<py::bytes>(out);
    }
    l.done = true;
    return py::bytes("");
  }

  py::object answer_, exceptions_, zlib_;
  double deadline_;
  long long raw_total_ = 0;
  std::vector<Layer> layers_;
};

// The body, read while the connection is open (and so by the deadline), up
// to the limit, which counts both the bytes sent and the bytes they decode
// to: an endless or swelling answer ends with an error, not with the memory.
void read_body(const Call& c, py::handle answer, double deadline) {
  long long most = max_body();
  auto refuse = [&] {
    std::string refused = "the service's answer is longer than " + std::to_string(most) +
                          " bytes (CONTROL_VOCAL_MAX_BODY) and was not read to its end";
    ctl::raise(c.global("requests").attr("exceptions").attr("RequestException")(py::str(refused)));
  };
  py::object length = answer.attr("headers").attr("get")("Content-Length");
  if (py::isinstance<py::str>(length) && ctl::truthy(length.attr("isdecimal")()) &&
      ctl::compare(py::int_(length), py::int_(most), Py_GT))
    refuse();
  Body body(c, answer, deadline);
  py::list chunks;
  long long total = 0;
  for (;;) {
    py::bytes chunk = body.pull(kStep);
    if (py::len(chunk) == 0) break;
    total += static_cast<long long>(py::len(chunk));
    if (total > most || body.raw_total() > most) refuse();
    chunks.append(chunk);
  }
  answer.attr("_content") = py::bytes("").attr("join")(chunks);
}

}  // namespace

void require_setting(const Call& c, const char* global, const char* name) {
  if (ctl::truthy(c.global(global))) return;
  ctl::raise(PyExc_RuntimeError, std::string(name) + " is not set (vocal." + global + " is empty)");
}

namespace {

// Closes the connections of `opened` from the i-th on, each whatever the
// one before did.
void close_from(py::handle opened, size_t i) {
  if (i >= py::len(opened)) return;
  ctl::try_finally([&] { opened[py::int_(i)].attr("close")(); },
                   [&] { close_from(opened, i + 1); });
}

// http_get's request, which closes everything it opened on every way out:
// the answer, the session and its pools, and every connection made (one
// that urllib3 dropped on a Ctrl-C too), so that nothing is left for a
// finaliser, where a Ctrl-C would be lost.
py::object request(const Call& c, py::handle url,
                   const std::function<py::object(py::handle)>& use) {
  double seconds = request_timeout();
  double deadline = now() + seconds;
  py::object requests = c.global("requests");
  py::list opened;
  py::object adapter = bounded_adapter(c, deadline, opened);
  py::object session = requests.attr("Session")();
  py::object answer;
  // The answer is closed here on every way out, after what the caller made
  // of it: left to its finaliser, a Ctrl-C landing in its close would only
  // be printed ("Exception ignored in"), and one landing here goes on with
  // the call's own error as its context.
  return ctl::try_finally(
      [&] {
        return ctl::try_finally(
            [&] {
              session.attr("mount")("http://", adapter);
              session.attr("mount")("https://", adapter);
              // Only what read_body undoes in bounded steps.
              session.attr("headers")["Accept-Encoding"] = py::str("gzip, deflate");
              answer = session.attr("get")(url,
                                           py::arg("timeout") = py::make_tuple(seconds, seconds),
                                           py::arg("allow_redirects") = false,
                                           py::arg("stream") = true);
              read_body(c, answer, deadline);
              // The services answer in place; a redirect (to plain HTTP, say,
              // with the query in tow) is refused rather than followed.
              if (ctl::truthy(answer.attr("is_redirect"))) {
                py::object err = requests.attr("exceptions").attr("HTTPError");
                std::string msg = "the service answered " +
                                  py::str(answer.attr("status_code")).cast<std::string>() +
                                  " (a redirect), which is not followed";
                ctl::raise(err(py::str(msg), py::arg("response") = answer));
              }
              return use(answer);
            },
            [&] {
              // urllib3's answer itself: requests' close() skips it once the
              // content was read.
              if (answer) answer.attr("raw").attr("close")();
            });
      },
      [&] {
        ctl::try_finally([&] { session.attr("close")(); }, [&] { close_from(opened, 0); });
      });
}

}  // namespace

py::object handled_now() {
  PyObject* err = PyErr_GetHandledException();
  return err ? py::reinterpret_steal<py::object>(err) : py::none();
}

void walk_chain(py::handle top, py::handle entry,
                const std::function<bool(py::handle, const char*, py::handle)>& visit) {
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(top)};
  std::unordered_set<PyObject*> seen{top.ptr()};
  while (!todo.empty()) {
    py::object link = todo.back();
    todo.pop_back();
    for (const char* name : {"__cause__", "__context__"}) {
      py::object next = link.attr(name);
      if (next.is_none() || next.is(entry) || !seen.insert(next.ptr()).second) continue;
      if (visit(link, name, next)) todo.push_back(next);
    }
  }
}

py::object http_get(const Call& c, py::handle url, const std::function<py::object(py::handle)>& use) {
  // A library's finaliser may still run during the request (an object of
  // requests' or urllib3's let go), and a Ctrl-C that lands in one is only
  // printed: presses are counted meanwhile, and one that no KeyboardInterrupt
  // carried out is raised here, the request's own error as its context.
  ctl::InterruptWitness witness;
  py::object result;
  ctl::try_finally(
      [&] {
        ctl::undo_on_error([&] { result = request(c, url, use); },
                           [&] {
                             if (!witness.carried_by(std::current_exception()))
                               ctl::check_signals();
                           });
        if (witness.lost()) ctl::check_signals();
      },
      [&] { witness.finish(); });
  return result;
}

namespace {

// The charset the answer's Content-Type names, or None.
py::object named_charset(py::handle answer) {
  py::object type = answer.attr("headers").attr("get")("Content-Type", "");
  py::list parts = type.attr("split")(";");
  for (size_t i = 1; i < parts.size(); ++i) {
    auto kv = ctl::unpack(parts[i].attr("partition")("="), 3);
    if (!eq(kv[0].attr("strip")().attr("lower")(), py::str("charset"))) continue;
    py::object value = kv[2].attr("strip")(" \"'");
    if (ctl::truthy(value)) return value;
  }
  return py::none();
}

// Characters of a page that is not JSON kept in the error past where it
// failed: the error shows the page there without the whole page having to
// be blanked of the key.
constexpr long kShownPast = 65536;

// The charsets an answer may name: the encodings of the WHATWG Encoding
// Standard and Python's other standard text codecs, each decoded in one
// linear pass (punycode's decoding, say, grows with the square of the
// length; idna is no charset).
const char* const kCharsets[] = {
    "ascii", "big5", "big5hkscs", "cp037", "cp273", "cp424", "cp437", "cp500", "cp720", "cp737",
    "cp775", "cp850", "cp852", "cp855", "cp856", "cp857", "cp858", "cp860", "cp861", "cp862",
    "cp863", "cp864", "cp865", "cp866", "cp869", "cp874", "cp875", "cp932", "cp949", "cp950",
    "cp1006", "cp1026", "cp1125", "cp1140", "cp1250", "cp1251", "cp1252", "cp1253", "cp1254",
    "cp1255", "cp1256", "cp1257", "cp1258", "euc_jp", "euc_jis_2004", "euc_jisx0213", "euc_kr",
    "gb2312", "gbk", "gb18030", "hz", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
    "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext", "iso2022_kr", "latin_1", "iso8859_2",
    "iso8859_3", "iso8859_4", "iso8859_5", "iso8859_6", "iso8859_7", "iso8859_8", "iso8859_9",
    "iso8859_10", "iso8859_11", "iso8859_13", "iso8859_14", "iso8859_15", "iso8859_16", "johab",
    "koi8_r", "koi8_t", "koi8_u", "kz1048", "mac_cyrillic", "mac_greek", "mac_iceland",
    "mac_latin2", "mac_roman", "mac_turkish", "ptcp154", "shift_jis", "shift_jis_2004",
    "shift_jisx0213", "utf_32", "utf_32_be", "utf_32_le", "utf_16", "utf_16_be", "utf_16_le",
    "utf_7", "utf_8", "utf_8_sig"};

// The codec's name of a charset an answer names, or None for a name that is
// not one of kCharsets (as written or as an alias), or that has bytes no
// charset name has.
py::object known_charset(py::handle name) {
  std::string text = py::str(name).attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  if (text.empty() || text.size() > 64) return py::none();
  for (unsigned char ch : text)
    if (!(ch < 0x80 && std::isalnum(ch)) && !(ch && std::strchr("-_.:+", ch))) return py::none();
  py::object lookup = py::module_::import("codecs").attr("lookup");
  py::object found;
  try {
    found = lookup(name).attr("name");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    return py::none();
  }
  for (const char* known : kCharsets) {
    py::object codec;
    try {
      codec = lookup(known).attr("name");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_LookupError)) throw;
      continue;
    }
    if (eq(codec, found)) return found;
  }
  return py::none();
}

// A new decoder of the codec, from codecs at the call.
py::object decoder_of(py::handle encoding, const char* errors) {
  return py::module_::import("codecs").attr("getincrementaldecoder")(encoding)(errors);
}

}  // namespace

py::object json_answer(const Call& c, py::handle answer) {
  py::object json = py::module_::import("json");
  py::object failed = c.global("requests").attr("exceptions").attr("JSONDecodeError");
  py::object body = answer.attr("content");
  py::object named = named_charset(answer);
  py::object encoding, text, bad, error;
  auto read = [&](auto&& step) {
    try {
      step();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_UnicodeDecodeError)) {
        bad = e.value();
      } else if (e.matches(json.attr("JSONDecodeError"))) {
        error = e.value();
      } else {
        throw;
      }
    }
  };
  py::object value;
  if (named.is_none()) {
    // JSON's standard: json.loads reads UTF-8, or UTF-16/32 by the first
    // bytes, from the bytes themselves.
    read([&] { value = json.attr("loads")(body); });
    if (bad) encoding = bad.attr("encoding");
  } else {
    encoding = known_charset(named);
    if (encoding.is_none())
      ctl::raise(failed(py::str("Unknown charset ") + py::repr(named), py::str(""), 0));
    read([&] { text = decoder_of(encoding, "strict").attr("decode")(body, true); });
    if (text) read([&] { value = json.attr("loads")(text); });
  }
  if (value) return value;
  // Raised outside the handler: no context to carry the body along.
  if (bad) {
    // The part kept is read on by the decoder that read up to the failure,
    // so in the page's byte order (a UTF-16 or UTF-32 mark at its start).
    py::object start = bad.attr("start");
    py::object decoder = decoder_of(encoding, "replace");
    py::object before = decoder.attr("decode")(body[ctl::slice(py::none(), start)]);
    py::object rest =
        decoder.attr("decode")(body[ctl::slice(start, start + py::int_(kShownPast))]);
    ctl::raise(failed(py::str("Not ") + encoding + py::str(" text (") + bad.attr("reason") +
                          py::str(")"),
                      before + rest, ctl::len(before)));
  }
  py::object pos = error.attr("pos");
  py::object shown = error.attr("doc")[ctl::slice(py::none(), pos + py::int_(kShownPast))];
  ctl::raise(failed(error.attr("msg"), shown, pos));
}

}  // namespace vocal
