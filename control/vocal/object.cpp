// Vocal's constructor and its two voice settings.
#include "vocal.h"

namespace vocal {

void def_object(ctl::ClassBuilder& b) {
  b.def("__init__", {}, [](Call& c) {
     py::handle self = c.self();
     py::setattr(self, "app_id", c.global("app_id"));
     py::setattr(self, "api_key", c.global("app_key"));
     py::setattr(self, "secret_key", c.global("app_secret_key"));
     py::setattr(self, "p", c.global("pyaudio", "PyAudio")());
     // The client is built from the three settings bound at import; each of them is "" when
     // neither the environment nor the settings file names it.
     py::setattr(self, "client", c.global("AipSpeech")(self.attr("app_id"), self.attr("api_key"),
                                                       self.attr("secret_key")));
     // vol, spd and per are the speech SDK options that tts sends when tmp is 1; vol_DUI, spd_DUI
     // and gender go into the DUI request URL.
     py::setattr(self, "vol", py::int_(9));
     py::setattr(self, "spd", py::int_(5));
     py::setattr(self, "per", py::int_(0));
     py::setattr(self, "vol_DUI", py::int_(100));
     py::setattr(self, "spd_DUI", py::int_(1));
     py::setattr(self, "gender", py::str("xijunma"));
     return py::none();
   }, method_doc({"初始化类", ":param None"}).c_str());

  // The voice setters only overwrite attributes, so __init__ must already have set them for tts to
  // find all six.
  b.def("change_vol_spd_gender", {arg("vol"), arg("spd"), arg("per")}, [](Call& c) {
     py::handle self = c.self();
     py::int_ two(2), one(1);
     // Maps a step to an odd SDK value: vol 5 gives 2*5-1 = 9, and spd 3 gives 5, the defaults set
     // in __init__.
     py::setattr(self, "vol", two * py::reinterpret_borrow<py::object>(c.arg("vol")) - one);
     py::setattr(self, "spd", two * py::reinterpret_borrow<py::object>(c.arg("spd")) - one);
     // A label not in this table leaves per as it was, with no error.
     const std::pair<const char*, int> voices[] = {
         {"young man", 1}, {"adult woman", 0}, {"adult man", 3}, {"young woman", 4}};
     for (const auto& v : voices) {
       if (!eq(c.arg("per"), py::str(v.first))) continue;
       py::setattr(self, "per", py::int_(v.second));
       break;
     }
     return py::none();
   }, method_doc({"选择机器人播放的音量、语速和声音（百度版）", ":param vol: 音量",
                  ":param spd: 语速", ":param per: 声音，百度语音自带的几种声音之一",
                  ":return: None"})
          .c_str());

  // An unknown label changes nothing: a voice of None would break every
  // later synthesis of the object.
  b.def("change_vol_spd_gender_DUI", {arg("vol"), arg("spd"), arg("gender")}, [](Call& c) {
     py::handle self = c.self();
     py::handle gender = c.arg("gender");
     // Looks the label up in the module's ID table, for example "男声小军" gives "xijunma"; a missing
     // label gives None and raises before any attribute changes.
     py::object voice = c.global("ID").attr("get")(gender, py::none());
     if (!ctl::truthy(voice))
       ctl::raise(PyExc_ValueError, "unknown voice label " + py::repr(gender).cast<std::string>());
     // vol and spd are kept as given; tts passes them through str into the URL.
     py::setattr(self, "vol_DUI", c.arg("vol"));
     py::setattr(self, "spd_DUI", c.arg("spd"));
     py::setattr(self, "gender", voice);
     return py::none();
   }, method_doc({"选择机器人播放的音量、语速和声音（DUI版）",
                  "可选的声音见DUI官网文档中的合成音色列表",
                  ":param vol: 音量", ":param spd: 语速", ":param gender: 声音",
                  ":return: None"})
          .c_str());
}

}  // namespace vocal
