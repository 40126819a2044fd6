// Datasets: built-in and CSV data sets (the reading in csvdata.cpp), feature
// preparation and the split.
#include "mlearn.h"

namespace mlearn {

using ctl::arg;
using ctl::Call;

namespace {

// One row of the table: the value `name` must equal, the function of sklearn.datasets called with
// no arguments, and the message printed once the fields are set.
struct BuiltIn {
  const char* name;
  const char* loader;
  const char* message;
};

// Searched in order and the first equal name wins; a name found in no row sets no field and prints
// only the opening message.
const BuiltIn kBuiltIn[] = {
    {"digits", "load_digits", "手写数字数据集加载完毕"},
    {"iris", "load_iris", "鸢尾花数据集加载完毕"},
    {"breast_cancer", "load_breast_cancer", "乳腺癌数据集加载完毕"},
    {"diabetes", "load_diabetes", "糖尿病数据集加载完毕"},
    {"boston", "load_boston", "房价数据集加载完毕"},
    {"linnerud", "load_linnerud", "体能数据集加载完毕"},
};

// Fits `tool` on the whole of X (and Y), keeps the result as the new X.
py::object transform(Call& c, py::object tool, bool with_labels, const char* done) {
  // Each call fits a fresh tool on whatever X holds now, so calls stack: after MinMaxScaler, a
  // later PCA works on the scaled X, not the loaded one.
  py::handle self = c.self();
  py::object X = self.attr("X");
  py::object result = with_labels ? tool.attr("fit_transform")(X, self.attr("Y"))
                                  : tool.attr("fit_transform")(X);
  py::setattr(self, "X", result);
  ctl::print(c, py::str(done));
  return result;
}

}  // namespace

// X and Y exist only after get_Built_data or csv_read, and the train and test fields only after
// split; a method that reads one earlier fails on the missing attribute.
void def_datasets(ctl::Module& m) {
  auto cls = m.cls("Datasets");

  cls.def("__init__", {}, [](Call&) { return py::none(); });

  cls.def("get_Built_data", {arg("name")}, [](Call& c) {
    ctl::print(c, py::str("开始加载数据集"));
    py::object datasets = ctl::import_from(c, "sklearn", "datasets");
    for (const BuiltIn& row : kBuiltIn) {
      // The argument is compared for equality with each name in turn.
      if (!ctl::eq(c.arg("name"), py::str(row.name))) continue;
      py::object data = datasets.attr(row.loader)();
      // Both read before any field is set: a failure leaves the old set whole.
      py::object X = data.attr("data");
      py::object Y = data.attr("target");
      py::handle self = c.self();
      py::setattr(self, "data", data);
      py::setattr(self, "X", X);
      py::setattr(self, "Y", Y);
      ctl::print(c, py::str(row.message));
      return py::none();
    }
    return py::none();
  });

  cls.def("csv_read", {arg("csv_path")}, [](Call& c) {
    // Opened in text mode with the default encoding; the second function passed to try_finally
    // closes it on every way out, including a failed read.
    py::object f = c.global("open")(c.arg("csv_path"));
    ctl::try_finally(
        [&] {
          // Labels and features both read before either field is set.
          py::object Y, X;
          read_csv_data(c, f, Y, X);
          py::handle self = c.self();
          py::setattr(self, "Y", Y);
          py::setattr(self, "X", X);
          // Unlike get_Built_data, where `data` is the loader's own result, here it is the list
          // [X, Y] of the same objects just set.
          py::list data;
          data.append(self.attr("X"));
          data.append(self.attr("Y"));
          py::setattr(self, "data", data);
          ctl::print(c, py::str("csv文件数据读取完毕"));
        },
        [&] { f.attr("close")(); });
    return py::none();
  });

  cls.def("data_get", {}, [](Call& c) {
    py::handle self = c.self();
    py::object X = self.attr("X");
    return py::object(py::make_tuple(X, self.attr("Y")));
  });

  cls.def("split", {arg("test_size")}, [](Call& c) {
    py::object train_test_split = ctl::import_from(c, "sklearn.model_selection", "train_test_split");
    py::handle test_size = c.arg("test_size");
    py::object share = test_size / py::int_(100);  // true division: 20 -> 0.2
    py::handle self = c.self();
    py::object X = self.attr("X");
    py::object parts = train_test_split(X, self.attr("Y"), py::arg("test_size") = share);
    // With two arrays, train_test_split returns train and test pieces of X, then of Y, which fixes
    // the order of the four fields.
    auto p = ctl::unpack(parts, 4);
    py::setattr(self, "Xtrain", p[0]);
    py::setattr(self, "Xtest", p[1]);
    py::setattr(self, "Ytrain", p[2]);
    py::setattr(self, "Ytest", p[3]);
    // The share is printed as the caller gave it, as a percentage such as 20, not as 0.2.
    ctl::print(c, py::str("数据集划分结束，其中测试集占") + c.global("str")(test_size));
    return py::none();
  });

  cls.def("split_get", {}, [](Call& c) {
    py::handle self = c.self();
    py::object a = self.attr("Xtrain");
    py::object b = self.attr("Ytrain");
    py::object d = self.attr("Xtest");
    // The order here (Xtrain, Ytrain, Xtest, Ytest) differs from the order split receives them in.
    return py::object(py::make_tuple(a, b, d, self.attr("Ytest")));
  });

  cls.def("MinMaxScaler", {}, [](Call& c) {
    py::object MinMaxScaler = ctl::import_from(c, "sklearn.preprocessing", "MinMaxScaler");
    return transform(c, MinMaxScaler(), false, "数据归一化完成");
  });

  cls.def("StandardScaler", {}, [](Call& c) {
    py::object StandardScaler = ctl::import_from(c, "sklearn.preprocessing", "StandardScaler");
    return transform(c, StandardScaler(), false, "数据标准化完成");
  });

  // k goes in as VarianceThreshold's first argument, the variance threshold; it defaults to 0.
  cls.def("VarianceThreshold", {arg("k", 0)}, [](Call& c) {
    py::object VarianceThreshold = ctl::import_from(c, "sklearn.feature_selection", "VarianceThreshold");
    return transform(c, VarianceThreshold(c.arg("k")), false, "数据方差过滤完成");
  });

  cls.def("chi2", {arg("k")}, [](Call& c) {
    py::object SelectKBest = ctl::import_from(c, "sklearn.feature_selection", "SelectKBest");
    py::object chi2 = ctl::import_from(c, "sklearn.feature_selection", "chi2");
    // chi2 scores features against the labels, hence Y is passed; it needs non-negative features,
    // so it fails on an X that StandardScaler has already centred.
    return transform(c, SelectKBest(chi2, py::arg("k") = c.arg("k")), true, "数据相关性过滤完成");
  });

  cls.def("PCA", {arg("k")}, [](Call& c) {
    py::object PCA = ctl::import_from(c, "sklearn.decomposition", "PCA");
    // k is the number of components the new X keeps.
    return transform(c, PCA(py::arg("n_components") = c.arg("k")), false, "数据PCA过滤完成");
  });

  cls.done();
}

}  // namespace mlearn
