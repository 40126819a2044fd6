// The ONNX digit classifier: loading the network and classifying a picture.
#include "perception.h"

namespace perception {
namespace {

// Runs the network on a prepared input and returns the class probabilities,
// in the element type of the network's output. The largest score is taken
// off first so that large scores do not overflow.
py::object probabilities(const Call& c, py::handle input) {
  py::object model = c.self().attr("model");
  model.attr("setInput")(input);
  py::object v = model.attr("forward")().attr("squeeze")();
  py::object np = c.global("np");
  py::object e = np.attr("exp")(v - np.attr("max")(v));
  return e / c.global("np").attr("sum")(e);
}

// A 3 x 1 x 1 array of 64-bit floats, one value per channel.
py::object per_channel(const Call& c, double r, double g, double b) {
  py::object np = c.global("np");
  return np.attr("array")(py::make_tuple(r, g, b), py::arg("dtype") = np.attr("float64"))
      .attr("reshape")(py::make_tuple(3, 1, 1));
}

}  // namespace

void def_classify(ctl::ClassBuilder& cls) {
  cls.def("model_", {arg("model_name", "qwf1007.proto")}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::handle model_name = c.arg("model_name");
    py::object path = c.global("model_path") + model_name;
    py::setattr(self, "model", c.global("cv2").attr("dnn").attr("readNetFromONNX")(ctl::cv_text(path)));
    py::setattr(self, "item", model_name.attr("split")(".")[py::int_(0)]);
    py::setattr(self, "pro", py::int_(0));
    py::setattr(self, "m_data", py::str("none"));
    return py::none();
  });

  cls.def("onnx_detect_new", {arg("img")}, [](ctl::Call& c) {
    py::object np = c.global("np");
    py::object pic = np.attr("asarray")(c.arg("img"), py::arg("dtype") = np.attr("float64")) / py::int_(255);
    pic = pic.attr("transpose")(2, 0, 1);
    pic = pic[py::make_tuple(c.global("np").attr("newaxis"), py::ellipsis())];
    py::setattr(c.self(), "pro", probabilities(c, pic));
    return py::none();
  });

  cls.def("model_recognize", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object source = self.attr("img_new");
    py::object mean = per_channel(c, 0.485, 0.456, 0.406);
    py::object std = per_channel(c, 0.229, 0.224, 0.225);
    py::object cv2 = c.global("cv2");
    py::object pic = cv2.attr("resize")(source, py::make_tuple(112, 112));
    cv2 = c.global("cv2");
    pic = cv2.attr("cvtColor")(pic, cv2.attr("COLOR_BGR2RGB"));
    py::object np = c.global("np");
    py::object picture = c.global("Image").attr("fromarray")(np.attr("uint8")(pic));
    np = c.global("np");
    pic = np.attr("asarray")(picture, py::arg("dtype") = np.attr("float64")) / py::int_(255);
    pic = pic.attr("transpose")(2, 0, 1);
    pic = (pic - mean) / std;
    pic = c.global("np").attr("expand_dims")(pic, py::arg("axis") = 0);
    py::setattr(self, "pro", probabilities(c, pic));
    py::object pro = self.attr("pro");
    if (ctl::compare(c.global("np").attr("max")(pro), py::float_(0.5), Py_GT)) {
      py::object k = c.global("int")(c.global("np").attr("argmax")(pro));
      // A class past the digits is no digit: no stale answer is kept for it.
      if (ctl::compare(k, py::int_(10), Py_LT))
        py::setattr(self, "m_data", c.global("items_num")[k]);
      else
        py::setattr(self, "m_data", py::str("none"));
    } else {
      py::setattr(self, "m_data", py::str("none"));
    }
    return py::none();
  });
}

}  // namespace perception
