// control.imagegen: a picture data set of the digits 0 to 9, one folder per
// digit, in random fonts, colours and positions.
#include "ctl.h"

namespace py = pybind11;
using ctl::Call;

namespace {

// Yields 25 one-character strings: the 26 letters starting at `first`, minus `skip`. Passing 'a'
// and 'k' gives a to z without k.
py::list letters(char first, char skip) {
  py::list out;
  for (char ch = first; ch < first + 26; ++ch)
    if (ch != skip) out.append(py::str(std::string(1, ch)));
  return out;
}

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

// random.randint(0, image_size - fontsize), the globals read now.
py::object random_offset(const Call& c) {
  // randint includes both ends, so with image_size 64 and fontsize 50 each offset runs from 0 to
  // 14.
  py::object randint = c.global("random", "randint");
  return randint(0, c.global("image_size") - c.global("fontsize"));
}

py::object sample_one(const Call& c, const char* pool) {
  py::object sample = c.global("random", "sample");
  // A sample of size 1, then index 0, picks one element at random; an empty pool makes
  // random.sample raise.
  return sample(c.global(pool), 1)[py::int_(0)];
}

}  // namespace

CTL_MODULE(imagegen, module) {
  ctl::Module m(module);
  m.set("Image", m.import_from("PIL", "Image"));
  m.set("ImageDraw", m.import_from("PIL", "ImageDraw"));
  m.set("ImageFont", m.import_from("PIL", "ImageFont"));
  m.set("os", m.import("os"));
  m.set("random", m.import("random"));
  m.set("number", texts({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  m.set("alphabet", letters('a', 'k'));
  m.set("ALPHABET", letters('A', 'K'));
  m.set("font_type", texts({"1", "2", "3", "4", "5"}));
  py::list angles;
  // angle_type holds only 0, so getangle always returns 0 and rotate leaves the drawing at its
  // original angle.
  angles.append(0);
  m.set("angle_type", angles);
  m.set("image_size", py::int_(64));
  m.set("fontsize", py::int_(50));

  m.def("getRandomColor", {}, [](Call& c) {
    py::object c1 = c.global("random", "randint")(0, 255);
    py::object c2 = c.global("random", "randint")(0, 255);
    py::object c3 = c.global("random", "randint")(0, 255);
    return py::object(py::make_tuple(c1, c2, c3));
  });

  m.def("getfont", {}, [](Call& c) {
    // The path is relative to the working directory, for example "../class/fonts/3.ttf", with the
    // name drawn from "1" to "5".
    return py::str("../class/fonts/") + sample_one(c, "font_type") + py::str(".ttf");
  });

  m.def("getangle", {}, [](Call& c) { return sample_one(c, "angle_type"); });

  m.def("getlocation", {}, [](Call& c) {
    py::object x = random_offset(c);
    py::object y = random_offset(c);
    return py::object(py::make_tuple(x, y));
  });

  m.def("creat_number_img", {ctl::arg("num"), ctl::arg("path")}, [](Call& c) {
    py::handle path = c.arg("path");
    // With num 2 this writes 20 images: each pass of j puts one file into each of the ten digit
    // folders.
    for (py::handle j : c.global("range")(c.arg("num"))) {
      for (py::handle i : c.global("number")) {
        ctl::check_signals();
        py::object folder = py::reinterpret_borrow<py::object>(path) + py::str("/") +
                            py::reinterpret_borrow<py::object>(i);
        // os.mkdir creates only the last level, so `path` itself must already exist.
        if (!ctl::truthy(c.global("os", "path").attr("exists")(folder)))
          c.global("os", "mkdir")(folder);

        py::object make = c.global("Image", "new");
        py::object size = py::make_tuple(c.global("image_size"), c.global("image_size"));
        // Background and text colours are drawn independently, so they can come out the same.
        py::object image = make(py::arg("mode") = "RGB", py::arg("size") = size,
                                py::arg("color") = c.global("getRandomColor")());
        py::object draw = c.global("ImageDraw", "Draw")(image);
        py::object truetype = c.global("ImageFont", "truetype");
        py::object font_file = c.global("getfont")();
        py::object font = truetype(font_file, py::arg("size") = c.global("fontsize"));
        py::handle random_char = i;

        py::object text = draw.attr("text");
        py::object xy = c.global("getlocation")();
        text(xy, random_char, c.global("getRandomColor")(), py::arg("font") = font);

        py::object rotated = image.attr("rotate")(c.global("getangle")());
        py::object save = rotated.attr("save");
        // The file name is a space followed by j, as in path/7/ 1.jpg. Saving over an existing
        // name replaces that file.
        save(folder + py::str("/ {}.jpg").attr("format")(j));
      }
    }
    ctl::print(c, py::str("图片生成完毕"));
    return py::none();
  });
}
