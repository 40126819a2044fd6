// The face data set (capture, reading), the LBPH recogniser's training and
// model files, and recognition on the current frame.
#include "perception.h"

namespace perception {
namespace {

// One window name for both name_windows and show_image, so each predict redraws the same window.
const char* const kResultWindow = "face recognize result";

// `value == False`, as a script's test of get_info's answer.
bool is_false(py::handle value) { return ctl::eq(value, py::bool_(false)); }

// A file name with "jpg" as its second "."-piece; one without a second piece
// is not a sample.
bool is_sample(const Call& c, py::handle name) {
  // For example, "tom_3.jpg" is a sample, "a.b.jpg" is not because its second piece is "b", and
  // "README" has only one piece.
  py::object pieces = name.attr("split")(".");
  if (!(c.global("len")(pieces) > py::int_(1))) return false;
  return ctl::eq(pieces[py::int_(1)], py::str("jpg"));
}

// Recognition of one box: marks, console line, label.
void recognise_box(const Call& c, py::handle img, py::handle gray, py::handle box) {
  // Marks one box on img in place: a red rectangle (BGR order) and a green circle of radius w//2
  // at its centre, so x=100, w=120 puts the centre at x=160 with radius 60. The label is the index
  // of a sample image in get_info's order, and names holds that image's folder, so names[label]
  // gives the person.
  py::handle self = c.self();
  py::object cv2 = c.global("cv2");
  auto b = ctl::unpack(box, 4);
  const py::object &x = b[0], &y = b[1], &w = b[2], &h = b[3];
  py::object two(py::int_(2));
  cv2.attr("rectangle")(img, py::make_tuple(x, y), py::make_tuple(x + w, y + h),
                        py::make_tuple(0, 0, 255), 2);
  cv2 = c.global("cv2");
  cv2.attr("circle")(img, py::make_tuple(x + ctl::floordiv(w, two), y + ctl::floordiv(h, two)),
                     ctl::floordiv(w, two), py::make_tuple(0, 255, 0), 1);
  auto got = ctl::unpack(self.attr("recognizer").attr("predict")(crop(gray, x, y, w, h)), 2);
  const py::object &label = got[0], &confidence = got[1];
  // A stranger's label (-1 once a threshold is set) must not count from the end.
  const bool stranger = ctl::compare(label, py::int_(0), Py_LT);
  py::object name = stranger ? py::object(py::str("unkonw"))
                             : c.global("str")(self.attr("names")[label]);
  ctl::print(c, {py::str("名字"), name, py::str("置信值："), confidence});
  try {
    py::object origin = py::make_tuple(x + py::int_(10), y - py::int_(10));
    cv2 = c.global("cv2");
    // LBPH confidence is a distance, where lower means closer. Above 80 the face is drawn as
    // unknown and face_name keeps its earlier value.
    if (stranger || ctl::compare(confidence, py::int_(80), Py_GT)) {
      cv2.attr("putText")(img, "unkonw", origin, cv2.attr("FONT_HERSHEY_SIMPLEX"), 0.75,
                          py::make_tuple(0, 255, 0), 1);
    } else {
      cv2.attr("putText")(img, ctl::cv_text(name), origin, cv2.attr("FONT_HERSHEY_SIMPLEX"), 0.75,
                          py::make_tuple(0, 255, 0), 1);
      py::setattr(self, "face_name", name);
    }
  } catch (py::error_already_set& e) {
    // A label that cannot be written leaves the face without its text.
    if (!ordinary(e)) throw;
  }
}

}  // namespace

void def_recognise(ctl::ClassBuilder& cls) {
  // Sets the paths later steps use: ID "tom" gives data_path dat_path + "tom/" (created if
  // missing) and save_model_name model_path + "tom.yml". get_data and train start from None until
  // this has run.
  cls.def("change_ID", {arg("ID")}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::handle id = c.arg("ID");
    py::setattr(self, "ID", id);
    py::setattr(self, "data_path", c.global("dat_path") + id + py::str("/"));
    c.global("new_file")(self.attr("data_path"));
    py::setattr(self, "save_model_name", c.global("model_path") + id + py::str(".yml"));
    return py::none();
  });

  // Captures pic_num frames into data_path as ID_0.jpg, ID_1.jpg and so on, waiting time between
  // frames. A pic_num of 0 saves nothing and only closes the windows.
  cls.def("get_data", {arg("pic_num", 50), arg("time", 1)}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object i(py::int_(0));
    while (true) {
      // An interrupt during any step but the wait ends the capture; the wait
      // (delay) would swallow one that is still pending, so look between steps.
      ctl::check_signals();
      if (ctl::compare(i, c.arg("pic_num"), Py_GE)) {
        c.global("cv2", "destroyAllWindows")();
        return py::none();
      }
      self.attr("get_img")();
      ctl::check_signals();
      self.attr("name_windows")("img");
      self.attr("show_image")("img");
      ctl::check_signals();
      py::object name = self.attr("data_path") + self.attr("ID") + py::str("_") +
                        c.global("str")(i) + py::str(".jpg");
      i = i + py::int_(1);
      // A frame that did not come is not saved again under a new number.
      if (ctl::truthy(self.attr("ret"))) {
        // imwrite reports failure by returning False rather than raising, so the capture goes on
        // after the message.
        py::object written = c.global("cv2", "imwrite")(ctl::cv_text(name), self.attr("img"));
        if (!ctl::truthy(written)) ctl::print(c, {py::str("图片保存失败："), name});
        ctl::check_signals();
      }
      self.attr("delay")(c.arg("time"));
    }
  });

  // Rebuilds the training set from every folder under dat_path, one folder per person. names gets
  // one entry per sample file in the same order as image_paths, and k counts images, so each face
  // found in an image is labelled with that image's index. An image with no detected face still
  // uses up its index. Only FileNotFoundError turns into False; other errors propagate.
  cls.def("get_info", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    try {
      py::list face_samples, labels, image_paths;
      py::setattr(self, "data_", c.global("dat_path"));
      py::list names;
      py::setattr(self, "names", names);
      py::object os = c.global("os");
      py::object root = self.attr("data_");
      for (py::handle entry : os.attr("listdir")(root)) {
        py::object folder = root + entry + py::str("/");
        // A stray file beside the face folders is not a face.
        os = c.global("os");
        if (!ctl::truthy(os.attr("path").attr("isdir")(folder))) continue;
        for (py::handle file : os.attr("listdir")(folder)) {
          if (!is_sample(c, file)) continue;
          names.append(entry);
          image_paths.append(c.global("os").attr("path").attr("join")(folder, file));
        }
      }
      py::object k(py::int_(0));
      for (py::handle path : image_paths) {
        // PIL converts each sample to single-channel 8-bit grayscale before detection and
        // cropping.
        py::object grey = c.global("Image").attr("open")(path).attr("convert")("L");
        py::object pixels = c.global("np").attr("array")(grey, "uint8");
        py::object found = self.attr("face_detector").attr("detectMultiScale")(pixels);
        for (py::handle box : found) {
          auto b = ctl::unpack(box, 4);
          labels.append(k);
          face_samples.append(crop(pixels, b[0], b[1], b[2], b[3]));
        }
        k = k + py::int_(1);
      }
      // faces and ids are parallel lists: ids[n] is the label of faces[n].
      py::setattr(self, "faces", face_samples);
      py::setattr(self, "ids", labels);
      ctl::print(c, py::str("成功读取标签"));
      return py::bool_(true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
      ctl::print(c, py::str("请检查数据集是否在路径内"));
      return py::bool_(false);
    }
  });

  // Returns False when get_info does, and otherwise None after writing the model. Labels reach the
  // recogniser as an int32 array.
  cls.def("train", {}, [](ctl::Call& c) -> py::object {
    py::handle self = c.self();
    if (is_false(self.attr("get_info")())) return py::bool_(false);
    py::object np = c.global("np");
    py::object labels = np.attr("array")(self.attr("ids"), py::arg("dtype") = np.attr("int32"));
    self.attr("recognizer").attr("train")(self.attr("faces"), labels);
    self.attr("recognizer").attr("write")(ctl::cv_text(self.attr("save_model_name")));
    ctl::print(c, {py::str("训练完毕，模型已保存到："), self.attr("save_model_name"),
                   py::str("模型名称为："), self.attr("ID")});
    return py::none();
  });

  // get_info runs first so names is filled for the label lookup in predict. An empty m_name keeps
  // save_model_name, while "bob" reads model_path + "bob.yml". A missing file only prints a
  // message and leaves the recogniser as it was.
  cls.def("predict_init", {arg("m_name", "")}, [](ctl::Call& c) -> py::object {
    py::handle self = c.self();
    if (is_false(self.attr("get_info")())) return py::bool_(false);
    py::object path = self.attr("save_model_name");
    py::handle m_name = c.arg("m_name");
    if (ctl::compare(m_name, py::str(""), Py_NE)) path = c.global("model_path") + m_name + py::str(".yml");
    if (ctl::truthy(c.global("os").attr("path").attr("isfile")(path)))
      self.attr("recognizer").attr("read")(ctl::cv_text(path));
    else
      ctl::print(c, {py::str("未找到模型文件："), path});
    return py::none();
  });

  cls.def("predict", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    try {
      py::object img = self.attr("img");
      py::object cv2 = c.global("cv2");
      py::object gray = cv2.attr("cvtColor")(img, cv2.attr("COLOR_BGR2GRAY"));
      cv2 = c.global("cv2");
      // Boxes come from the grayscale frame with scale step 1.1, five neighbours, and sizes
      // between 100x100 and 300x300 pixels, so smaller or larger faces are skipped.
      py::object found = self.attr("face_detector").attr("detectMultiScale")(
          gray, 1.1, 5, cv2.attr("CASCADE_SCALE_IMAGE"), py::make_tuple(100, 100),
          py::make_tuple(300, 300));
      for (py::handle box : found) recognise_box(c, img, gray, box);
      self.attr("name_windows")(kResultWindow);
      self.attr("show_image")(kResultWindow, img);
    } catch (py::error_already_set& e) {
      // Only cv2.error is reported and swallowed; every other error propagates.
      if (!e.matches(c.global("cv2", "error"))) throw;
      ctl::print(c, py::str("请到官网进行反馈"));
    }
    return py::none();
  });
}

}  // namespace perception
