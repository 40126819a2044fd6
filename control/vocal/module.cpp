// control.vocal: speech for the robot. Recording, conversion, cloud
// recognition and synthesis, playback and a chat service.
#include "vocal.h"

#include <utility>

namespace vocal {
namespace {

// The limits of a web request. Each import sets both from the settings, so
// that a module loaded again does not keep what an earlier load was given.
constexpr double kDefaultTimeout = 10.0;
constexpr long long kDefaultMaxBody = 32LL << 20;  // far past any answer's size
constexpr long long kMostMaxBody = 1LL << 40;
double g_timeout = kDefaultTimeout;
long long g_max_body = kDefaultMaxBody;

// The deployment's settings, by the names a deployment gives them.
struct Setting {
  const char* global;  // the module global, or nullptr
  const char* name;    // environment variable / settings-file key
};
const Setting kSettings[] = {
    {"app_id", "CONTROL_VOCAL_APP_ID"},
    {"app_key", "CONTROL_VOCAL_API_KEY"},
    {"app_secret_key", "CONTROL_VOCAL_SECRET_KEY"},
    {"dui_host", "CONTROL_VOCAL_DUI_HOST"},
    {"chat_url", "CONTROL_VOCAL_CHAT_URL"},
    {"chat_key", "CONTROL_VOCAL_CHAT_KEY"},
};
const char* const kTimeoutName = "CONTROL_VOCAL_TIMEOUT";
const char* const kMaxBodyName = "CONTROL_VOCAL_MAX_BODY";

// True when path lies inside dir (both resolved).
bool inside(py::object os, py::handle path, py::handle dir) {
  py::object real = os.attr("path").attr("realpath");
  py::object p = real(path), d = real(dir);
  py::list both;
  both.append(p);
  both.append(d);
  return eq(os.attr("path").attr("commonpath")(both), d);
}

// The settings file's text. One that is not UTF-8 fails naming its first
// such line and none of its bytes: the decoder's own error would hold the
// whole file, secrets included.
py::object settings_text(py::handle data, const std::string& shown) {
  auto decodes = [](py::handle bytes) {
    try {
      bytes.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeDecodeError)) throw;
      return false;
    }
    return true;
  };
  if (decodes(data)) return data.attr("decode")("utf-8");
  long lineno = 0;
  for (py::handle line : data.attr("split")(py::bytes("\n"))) {
    ++lineno;
    if (!decodes(line)) break;
  }
  ctl::raise(PyExc_ValueError, "settings file " + shown + ", line " + std::to_string(lineno) +
                                   ": not UTF-8 text");
}

// NAME=value lines of the settings file, when there is one. The file must
// belong to this user, be readable by nobody else, and lie outside the
// package and the data root; its values are never shown.
py::dict read_settings_file(ctl::Module& m) {
  py::object os = m.get("os");
  py::dict out;
  py::object path = os.attr("environ").attr("get")(py::str("CONTROL_VOCAL_SETTINGS"));
  if (path.is_none() || !ctl::truthy(path))
    path = os.attr("path").attr("expanduser")(py::str("~/.config/control/vocal.conf"));
  if (!ctl::truthy(os.attr("path").attr("exists")(path))) return out;
  std::string shown = py::repr(path).cast<std::string>();
  py::object st = os.attr("stat")(path);
  py::object stat_mod = py::module_::import("stat");
  bool regular = ctl::truthy(stat_mod.attr("S_ISREG")(st.attr("st_mode")));
  long mode = st.attr("st_mode").cast<long>();
  bool own = eq(st.attr("st_uid"), os.attr("getuid")());
  if (!regular || !own || (mode & 077) != 0)
    ctl::raise(PyExc_PermissionError, "settings file " + shown +
                                     " must be a file of this user that only its owner can "
                                     "read (chmod 600)");
  bool misplaced = inside(os, path, m.get("main_path")) || inside(os, path, m.get("audio_path"));
  if (!m.package().empty())
    for (py::handle dir : py::module_::import("importlib")
                              .attr("import_module")(m.package())
                              .attr("__path__"))
      misplaced = misplaced || inside(os, path, dir);
  if (misplaced)
    ctl::raise(PyExc_PermissionError,
          "settings file " + shown + " must lie outside the package and the data root");
  py::object f = ctl::builtin("open")(path, "rb");
  py::object data = ctl::try_finally([&] { return f.attr("read")(); }, [&] { f.attr("close")(); });
  py::object text = settings_text(data, shown);
  long lineno = 0;
  for (py::handle raw : text.attr("splitlines")()) {
    ++lineno;
    py::object line = raw.attr("strip")();
    if (!ctl::truthy(line) || ctl::truthy(line.attr("startswith")("#"))) continue;
    if (!ctl::contains(line, py::str("=")))
      ctl::raise(PyExc_ValueError, "settings file " + shown + ", line " + std::to_string(lineno) +
                                  ": expected NAME=value");
    auto parts = ctl::unpack(line.attr("split")("=", 1), 2);
    out[parts[0].attr("strip")()] = parts[1].attr("strip")();
  }
  return out;
}

// The environment first, then the settings file, else "".
void bind_settings(ctl::Module& m) {
  py::dict file = read_settings_file(m);
  py::object environ = m.get("os").attr("environ");
  auto value = [&](const char* name) -> py::object {
    py::str key(name);
    if (ctl::contains(environ, key)) return environ[key];
    if (file.contains(key)) return file[key];
    return py::str("");
  };
  for (const Setting& s : kSettings) m.set(s.global, value(s.name));
  g_timeout = kDefaultTimeout;
  g_max_body = kDefaultMaxBody;
  py::object t = value(kTimeoutName);
  if (ctl::truthy(t)) {
    double seconds = 0;
    try {
      seconds = py::float_(t).cast<double>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!(seconds > 0) || seconds > 1e6)
      ctl::raise(PyExc_ValueError, std::string(kTimeoutName) + " must be a positive number of seconds");
    g_timeout = seconds;
  }
  py::object most = value(kMaxBodyName);
  if (ctl::truthy(most)) {
    bool whole = py::isinstance<py::str>(most) && ctl::truthy(most.attr("isdecimal")()) &&
                 ctl::compare(py::int_(most), py::int_(0), Py_GT) &&
                 ctl::compare(py::int_(most), py::int_(kMostMaxBody), Py_LE);
    if (!whole)
      ctl::raise(PyExc_ValueError, std::string(kMaxBodyName) + " must be a positive whole number of bytes");
    g_max_body = py::int_(most).cast<long long>();
  }
}

// Descriptor 2 goes to the null device for the rest of the process. It is
// never closed: a closed 2 would be handed to the next file opened, and
// library noise would land in it. Returns a copy of the original descriptor
// (None when there was none) for put_back_stderr.
py::object silence_stderr(ctl::Module& m) {
  py::object sys = m.get("sys");
  py::object err = sys.attr("stderr");
  if (!err.is_none()) {
    try {
      err.attr("flush")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::object os = m.get("os");
  py::object saved = py::none();
  try {
    saved = os.attr("dup")(2);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  ctl::undo_on_error(
      [&] {
        py::object fd = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
        os.attr("dup2")(fd, 2);
        if (!eq(fd, 2)) os.attr("close")(fd);
      },
      [&] {
        if (!saved.is_none()) os.attr("close")(saved);
      });
  return saved;
}

// An import that fails after the silencing points descriptor 2 back at the
// original, so that the error it raises is seen; with restore false (a
// successful import) the copy is only let go.
void put_back_stderr(ctl::Module& m, py::handle saved, bool restore) {
  if (saved.is_none()) return;
  py::object os = m.get("os");
  if (restore) os.attr("dup2")(saved, 2);
  os.attr("close")(saved);
}

// Removes what earlier runs left: a regular file whose stem, past its fourth
// character, is digits only. Other entries and failed removals are skipped.
void clean_audio_dir(ctl::Module& m) {
  py::object os = m.get("os");
  py::object audio_path = m.get("audio_path");
  for (py::handle name : os.attr("listdir")(audio_path)) {
    py::object stem = name.attr("split")(".")[py::int_(0)];
    py::object rest = stem[py::slice(4, PY_SSIZE_T_MAX, 1)];
    if (!ctl::truthy(rest) || !ctl::truthy(rest.attr("isdigit")())) continue;
    py::object full = audio_path + py::reinterpret_borrow<py::object>(name);
    if (!ctl::truthy(os.attr("path").attr("isfile")(full))) continue;
    try {
      os.attr("remove")(full);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

void bind_voices(ctl::Module& m) {
  const std::pair<const char*, const char*> voices[] = {
      {"粤语女声何春", "hchunf_ctn"},   {"男声小军", "xijunma"},
      {"知性女声晶晶", "jjingfp"},      {"山东话女声大瑶", "dayaof_csd"},
      {"四川话女声胖胖", "ppangf_csn"}, {"上海话女声叶子", "yezi1f_csh"},
      {"男声秋木", "qiumum_0gushi"},    {"客服女声芳芳", "gdfanfp"},
  };
  py::dict id;
  for (const auto& v : voices) id[py::str(v.first)] = py::str(v.second);
  m.set("ID", id);
}

}  // namespace

double request_timeout() { return g_timeout; }
long long max_body() { return g_max_body; }

py::object time_stamp(const Call& c) {
  return c.global("str")(c.global("round")(c.global("time", "time")()));
}

py::object audio_file(const Call& c, py::handle stem, py::handle stamp, const char* ext) {
  return c.global("audio_path") + c.global("str")(stem) + py::reinterpret_borrow<py::object>(stamp) +
         py::str(ext);
}

bool is_instance(const py::error_already_set& e, py::handle cls) {
  return PyObject_IsInstance(e.value().ptr(), cls.ptr()) == 1;
}

}  // namespace vocal

CTL_MODULE(vocal, module) {
  using namespace vocal;
  module.doc() = "\n这是用来实现机器人语音的源码程序\n";
  ctl::Module m(module);

  // The libraries, bound as module globals. pygame would greet on standard
  // output.
  m.set("AipSpeech", m.import_from("aip.speech", "AipSpeech"));
  m.set("os", m.import("os"));
  m.get("os").attr("environ").attr("setdefault")("PYGAME_HIDE_SUPPORT_PROMPT", "1");
  for (const char* name : {"wave", "time", "pyaudio", "audioop", "pygame", "requests"})
    m.set(name, m.import(name));
  m.import("urllib.parse");
  m.set("urllib", m.import("urllib"));
  m.set("sys", m.import("sys"));

  // Standard error to the null device, for the rest of the process once the
  // import succeeds; an import that fails puts it back.
  py::object saved_stderr = silence_stderr(m);
  ctl::undo_on_error([&] {
    // The platform, the data root and the text and audio directories in it.
    m.set("system_platform", m.get("sys").attr("platform"));
    ctl::bind_data_root(m, "\\resources\\assets\\class\\");
    py::object sep = m.get("os").attr("sep");
    m.set("txt_path", m.get("main_path") + py::str("txt") + sep);
    m.set("audio_path", m.get("main_path") + py::str("speech") + sep);

    // The audio directory, created when missing and cleaned of what earlier
    // runs left.
    py::object os = m.get("os");
    if (!ctl::truthy(os.attr("path").attr("exists")(m.get("audio_path"))))
      os.attr("makedirs")(m.get("audio_path"));
    clean_audio_dir(m);

    // The deployment's settings, then the voice table ID.
    bind_settings(m);
    bind_voices(m);

    // The two greeting functions.
    m.def("test", {}, [](Call& c) {
      ctl::print(c, py::str("hello qwf!"));
      return py::none();
    });
    m.def("hello", {}, [](Call& c) {
      ctl::print(c, py::str("you successful twice"));
      return py::none();
    });

    // The class Vocal, its methods in their order.
    ctl::ClassBuilder b = m.cls(
        "Vocal", py::tuple(),
        ctl::class_doc({"Introduction:",
                        "    Vocal类为机器人提供一系列语音操作，例如播放语音、文字转语音以及人机语音交互等",
                        "", "Attributes:", "    app_id: 百度语音服务的登录ID",
                        "    app_key: 用户在百度语音服务的标识",
                        "    app_secret_key: 用户在百度语音服务的密码",
                        "    pyaudio.PyAudio(): PyAudio对象",
                        "    AipSpeech: 语音SDK客户端，提供语音识别等操作"})
            .c_str());
    def_object(b);
    def_chat(b);
    def_convert(b);
    def_record(b);
    def_recognize(b);
    def_synthesis(b);
    def_playback(b);
    def_speak(b);
    b.done();
  }, [&] { put_back_stderr(m, saved_stderr, true); });
  // A copy that will not close is left open: the import has succeeded.
  ctl::best_effort([&] { put_back_stderr(m, saved_stderr, false); });
}
