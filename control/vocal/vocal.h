// control.vocal: pieces shared by the sources of the module.
#pragma once

#include "ctl.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace vocal {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;
using ctl::eq;
using ctl::method_doc;

// Seconds any web request of the module may take as a whole, and the most
// bytes of an answer it reads; both set by each import from the settings.
double request_timeout();
long long max_body();

// str(round(time.time())): the time stamp of a file name.
py::object time_stamp(const Call& c);
// audio_path + str(stem) + stamp + ext, with the interpreter's "+".
py::object audio_file(const Call& c, py::handle stem, py::handle stamp, const char* ext);
// GET url: the whole request (name lookup, connection, proxy tunnel, answer
// and body, decoded here) ends within the module's time-out, a body past
// max_body() as sent or as decoded is refused, and a redirect is refused
// with requests' HTTPError. Returns what use(answer) makes of the answer,
// which is closed on every way out, use's errors included, with the
// connections; a Ctrl-C lost meanwhile (in a library's finaliser) is raised.
py::object http_get(const Call& c, py::handle url, const std::function<py::object(py::handle)>& use);
// The error the script was handling when it called (None): the chain
// below it is the script's own.
py::object handled_now();
// Walks the errors below `top` along their causes and contexts, each once,
// never past `entry` (the error the script was handling when it called):
// visit(link, name, next) for each one found as link's `name`, and the walk
// goes on below `next` where it returns true.
void walk_chain(py::handle top, py::handle entry,
                const std::function<bool(py::handle, const char*, py::handle)>& visit);
// The answer's body as JSON, decoded in the charset its Content-Type names
// or else as JSON's standard has it (UTF-8, or UTF-16/32 by its first
// bytes), never guessed; a body that does not decode, or is no JSON, or
// names a charset other than those decoded in one linear pass, is
// requests' JSONDecodeError, its page shown up to a bound past the failure.
py::object json_answer(const Call& c, py::handle answer);
// RuntimeError naming the setting when the module global is empty.
void require_setting(const Call& c, const char* global, const char* name);
// True when the error being handled is an instance of the class cls.
bool is_instance(const py::error_already_set& e, py::handle cls);

// The methods of Vocal, each group added to the class in definition order.
void def_object(ctl::ClassBuilder& b);      // __init__ and the voice settings
void def_chat(ctl::ClassBuilder& b);        // chat
void def_convert(ctl::ClassBuilder& b);     // downsampleWav
void def_record(ctl::ClassBuilder& b);      // my_record
void def_recognize(ctl::ClassBuilder& b);   // stt
void def_synthesis(ctl::ClassBuilder& b);   // tts
void def_playback(ctl::ClassBuilder& b);    // play_bufen, play_music
void def_speak(ctl::ClassBuilder& b);       // play_txt

}  // namespace vocal
