// Picture data sets: camera frames into a class folder and one picture shown
// by its number (csvdata.cpp turns class folders into a CSV data set).
#include "mlearn.h"

namespace mlearn {

using ctl::arg;
using ctl::Call;

// Entries whose names hold a "." anywhere are skipped, files as well as a folder such as "v1.2".
// The order is what os.listdir gives, and pic2csv's labels and picshow's numbering both follow it.
py::list class_folders(const Call& c, py::handle root) {
  py::list classes;
  for (py::handle name : c.global("os").attr("listdir")(root))
    if (!ctl::contains(name, py::str("."))) classes.append(name);
  return classes;
}

void def_pictures(ctl::Module& m) {
  // Pictures are counted from 1 across the class folders in listing order, and the j-th is shown.
  // The break leaves only the inner loop, but the count then passes j, so no second picture
  // matches. A j past the last picture shows nothing.
  m.def("picshow", {arg("pic_path"), arg("j")}, [](Call& c) {
    py::object os = c.global("os");
    py::handle pic_path = c.arg("pic_path"), j = c.arg("j");
    py::object count = py::int_(0);
    for (py::handle name : class_folders(c, pic_path)) {
      py::object folder = pic_path + py::str("/") + name;
      for (py::handle entry : os.attr("listdir")(folder)) {
        count = count + py::int_(1);
        if (!ctl::eq(count, j)) continue;
        py::object img = c.global("cv2", "imread")(ctl::cv_text(folder + py::str("/") + entry));
        py::object title = py::str("第{:}张图片").attr("format")(j);
        c.global("cv2", "imshow")(ctl::cv_text(title), img);
        // The picture stays up for at most 2000 ms.
        ctl::wait_key(c, py::int_(2000));
        break;
      }
    }
    return py::none();
  });

  m.def("viedo_to_photo", {arg("n"), arg("pic_num"), arg("img_path"), arg("img_name")}, [](Call& c) {
    py::object os = c.global("os");
    py::handle n = c.arg("n"), pic_num = c.arg("pic_num");
    py::object folder = c.arg("img_path") + py::str("/") + c.arg("img_name");
    // mkdir creates only the last level, so img_path itself must already exist.
    if (!ctl::truthy(os.attr("path").attr("exists")(folder))) os.attr("mkdir")(folder);
    py::object cap = c.global("cv2", "VideoCapture")(ctl::cv_text(n));
    // The device is given back on every way out.
    ctl::try_finally(
        [&] {
          // A camera that fails to open is only reported: the loop still runs pic_num times, and
          // read then yields no frame to save.
          if (!ctl::truthy(cap.attr("isOpened")())) ctl::print(c, {py::str("摄像头打开失败："), n});
          for (py::object i = py::int_(0);; i = i + py::int_(1)) {
            ctl::check_signals();
            if (ctl::compare(i, pic_num, Py_GE)) {
              c.global("cv2", "destroyAllWindows")();
              break;
            }
            auto got = ctl::unpack(cap.attr("read")(), 2);
            // A frame is shown and saved only when read reports success (True equals 1).
            if (ctl::eq(got[0], 1)) {
              c.global("cv2", "imshow")(ctl::cv_text(py::str("img")), got[1]);
              // i counts every attempt, failed reads included, so names run "0.jpg" to one less
              // than pic_num with gaps for failures; existing files of those names are
              // overwritten.
              py::object file = folder + py::str("/{:}.jpg").attr("format")(i);
              py::object written = c.global("cv2", "imwrite")(ctl::cv_text(file), got[1]);
              if (!ctl::truthy(written)) ctl::print(c, {py::str("图片保存失败："), file});
            }
            // Lets the window redraw and paces the loop by up to 50 ms per frame.
            c.global("cv2", "waitKey")(50);
          }
        },
        [&] { cap.attr("release")(); });
    return py::none();
  });
}

}  // namespace mlearn
