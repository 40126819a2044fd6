// QR and bar codes in the current frame.
#include "imaging.h"

namespace imaging {

void def_codes(ctl::ClassBuilder& cls) {
  cls.def("decodeDisplay", {arg("image")}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    // pyzbar reads the `image` argument while the boxes go on self.img, so erweima_detect can pass
    // a grey copy and still draw in colour.
    py::object barcodes = c.global("pyzbar", "decode")(c.arg("image"));
    py::object frame = self.attr("img");
    for (py::handle barcode : barcodes) {
      auto r = ctl::unpack(barcode.attr("rect"), 4);
      py::object x = r[0], y = r[1], w = r[2], h = r[3];
      py::object to_int = c.global("int");
      py::int_ two(2);
      // rect is (x, y, w, h): for (100, 50, 40, 60) the red box spans (100, 50) to (140, 110) and
      // the blue circle sits at (120, 80), radius 30.
      cv2.attr("rectangle")(frame, py::make_tuple(x, y), py::make_tuple(x + w, y + h),
                            py::make_tuple(0, 0, 255), 5);
      cv2.attr("circle")(frame, py::make_tuple(to_int(x + w / two), to_int(y + h / two)), to_int(h / two),
                         py::make_tuple(255, 0, 0), 5);
      // Data that is not UTF-8 must not cost the symbols after it.
      py::object text = barcode.attr("data").attr("decode")("utf-8", "replace");
      // Each symbol overwrites both fields, so the last one decoded wins.
      py::setattr(self, "er_data", text);
      py::setattr(self, "QR_code_data", self.attr("er_data"));
    }
    self.attr("name_windows")("Result of QRcode");
    self.attr("show_image")("Result of QRcode", frame);
    return py::none();
  });

  cls.def("erweima_detect", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object frame = self.attr("img");
    // Reset first, so a frame with no code reads "none" afterwards.
    py::setattr(self, "er_data", py::str("none"));
    py::setattr(self, "QR_code_data", self.attr("er_data"));
    py::object gray = c.global("cv2", "cvtColor")(frame, c.global("cv2", "COLOR_BGR2GRAY"));
    self.attr("decodeDisplay")(gray);
    return py::none();
  });
}

}  // namespace imaging
