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
  ns["connect"] = method(c, name.c_str(), "connect", {}, [](Call& c) {
    py::handle self = c.self();
    self.attr("_control_base").attr("connect")(self);
    py::setattr(self, "sock",
                self.attr("_control_socket")(self.attr("sock"), self.attr("_control_deadline")));
    return py::none();
  });
  return make_type(name.c_str(), base, ns);
}

py::object pool_class(py::object base, py::object connection) {
  py::dict ns;
  ns["__module__"] = base.attr("__module__");
  ns["ConnectionCls"] = connection;
  return make_type(py::str(base.attr("__name__")).cast<std::string>().c_str(), base, ns);
}

}  // namespace

void require_setting(const Call& c, const char* global, const char* name) {
  if (ctl::truthy(c.global(global))) return;
  ctl::raise(PyExc_RuntimeError, std::string(name) + " is not set (vocal." + global + " is empty)");
}

py::object http_get(const Call& c, py::handle url) {
  double seconds = request_timeout();
  double deadline = now() + seconds;
  py::object requests = c.global("requests");
  py::object urllib3 = py::module_::import("urllib3");
  py::object sock_cls = deadline_socket_class(c);
  py::dict pools;
  pools["http"] = pool_class(urllib3.attr("connectionpool").attr("HTTPConnectionPool"),
                             connection_class(c, urllib3.attr("connection").attr("HTTPConnection"),
                                              sock_cls, deadline));
  pools["https"] = pool_class(
      urllib3.attr("connectionpool").attr("HTTPSConnectionPool"),
      connection_class(c, urllib3.attr("connection").attr("HTTPSConnection"), sock_cls, deadline));
  py::object adapter = requests.attr("adapters").attr("HTTPAdapter")();
  adapter.attr("poolmanager").attr("pool_classes_by_scheme") = pools;
  py::object session = requests.attr("Session")();
  py::object answer;
  try {
    session.attr("mount")("http://", adapter);
    session.attr("mount")("https://", adapter);
    answer = session.attr("get")(url, py::arg("timeout") = py::make_tuple(seconds, seconds),
                                 py::arg("allow_redirects") = false);
  } catch (py::error_already_set&) {
    ctl::cleanup([&] { session.attr("close")(); });
    throw;
  }
  session.attr("close")();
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
