// The module's web requests: one GET, bounded as a whole by the time-out,
// never following a redirect.
#include "vocal.h"

#include <chrono>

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

// urllib3's connection class base, made to connect within what is left of
// the deadline and to hand http.client the deadline socket.
py::object connection_class(const Call& c, py::object base, py::object sock_cls, double deadline) {
  std::string name = py::str(base.attr("__name__"));
  py::dict ns;
  ns["__module__"] = c.globals()["__name__"];
  ns["_control_deadline"] = py::float_(deadline);
  ns["_control_base"] = base;
  ns["_control_socket"] = sock_cls;
  ns["_new_conn"] = method(c, name.c_str(), "_new_conn", {}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "timeout", py::float_(left(self)));
    py::object sock = self.attr("_control_base").attr("_new_conn")(self);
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
    bool timed_out = false;
    try {
      py::setattr(self, "sock",
                  self.attr("_control_socket")(raw, self.attr("_control_deadline")));
      ctl::try_finally([&] { self.attr("_control_base").attr("_tunnel")(self); },
                       [&] { py::setattr(self, "sock", raw); });
      raw.attr("settimeout")(left(self));
    } catch (py::error_already_set& e) {
      if (!e.matches(py::module_::import("socket").attr("timeout"))) throw;
      timed_out = true;
    }
    if (timed_out)
      ctl::raise(py::module_::import("urllib3.exceptions")
                     .attr("ConnectTimeoutError")(self, "the proxy's tunnel was not set up in time"));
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
void bound_pools(const Call& c, py::handle manager, py::handle sock_cls, py::handle deadline) {
  py::dict pools;
  for (py::handle item : manager.attr("pool_classes_by_scheme").attr("items")()) {
    auto kv = ctl::unpack(item, 2);
    py::object base = kv[1];
    py::object connection = connection_class(c, base.attr("ConnectionCls"),
                                             py::reinterpret_borrow<py::object>(sock_cls),
                                             deadline.cast<double>());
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
// HTTPS_PROXY (proxy_manager_for), which are not its pool manager.
py::object bounded_adapter(const Call& c, double deadline) {
  py::object base = c.global("requests").attr("adapters").attr("HTTPAdapter");
  py::object sock_cls = deadline_socket_class(c);
  py::dict ns;
  ns["__module__"] = c.globals()["__name__"];
  ns["_control_base"] = base;
  ns["_control_socket"] = sock_cls;
  ns["_control_deadline"] = py::float_(deadline);
  ns["proxy_manager_for"] = method(c, "HTTPAdapter", "proxy_manager_for", {arg("proxy")},
                                   [](Call& c) {
    py::handle self = c.self();
    py::object manager = self.attr("_control_base").attr("proxy_manager_for")(self, c.arg("proxy"));
    if (!py::hasattr(manager, "_control_bound"))
      bound_pools(c, manager, self.attr("_control_socket"), self.attr("_control_deadline"));
    return manager;
  });
  py::object adapter = make_type("HTTPAdapter", base, ns)();
  bound_pools(c, adapter.attr("poolmanager"), sock_cls, py::float_(deadline));
  return adapter;
}

// The body, read while the connection is open (and so by the deadline), up
// to the limit: an endless answer ends with an error, not with the memory.
void read_body(const Call& c, py::handle answer) {
  long long most = max_body();
  std::string refused = "the service's answer is longer than " + std::to_string(most) +
                        " bytes (CONTROL_VOCAL_MAX_BODY) and was not read to its end";
  py::object too_long = c.global("requests").attr("exceptions").attr("RequestException");
  py::object length = answer.attr("headers").attr("get")("Content-Length");
  bool over = py::isinstance<py::str>(length) && ctl::truthy(length.attr("isdecimal")()) &&
              ctl::compare(py::int_(length), py::int_(most), Py_GT);
  py::list chunks;
  long long total = 0;
  if (!over) {
    for (py::handle chunk : answer.attr("iter_content")(16384)) {
      total += static_cast<long long>(py::len(chunk));
      if (total > most) {
        over = true;
        break;
      }
      chunks.append(chunk);
    }
  }
  if (over) {
    ctl::cleanup([&] { answer.attr("close")(); });
    ctl::raise(too_long(py::str(refused)));
  }
  answer.attr("_content") = py::bytes("").attr("join")(chunks);
}

}  // namespace

void require_setting(const Call& c, const char* global, const char* name) {
  if (ctl::truthy(c.global(global))) return;
  ctl::raise(PyExc_RuntimeError, std::string(name) + " is not set (vocal." + global + " is empty)");
}

py::object http_get(const Call& c, py::handle url) {
  double seconds = request_timeout();
  py::object requests = c.global("requests");
  py::object adapter = bounded_adapter(c, now() + seconds);
  py::object session = requests.attr("Session")();
  py::object answer = ctl::try_finally(
      [&] {
        session.attr("mount")("http://", adapter);
        session.attr("mount")("https://", adapter);
        py::object got = session.attr("get")(url, py::arg("timeout") = py::make_tuple(seconds, seconds),
                                             py::arg("allow_redirects") = false,
                                             py::arg("stream") = true);
        read_body(c, got);
        return got;
      },
      [&] { session.attr("close")(); });
  // The services answer in place; a redirect (to plain HTTP, say, with the
  // query in tow) is refused rather than followed.
  if (ctl::truthy(answer.attr("is_redirect"))) {
    py::object err = requests.attr("exceptions").attr("HTTPError");
    std::string msg = "the service answered " + py::str(answer.attr("status_code")).cast<std::string>() +
                      " (a redirect), which is not followed";
    ctl::raise(err(py::str(msg), py::arg("response") = answer));
  }
  return answer;
}

}  // namespace vocal
