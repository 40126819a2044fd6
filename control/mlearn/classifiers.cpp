// The six classifier wrappers and the saved-model loader.
#include "mlearn.h"

namespace mlearn {

using ctl::arg;
using ctl::Call;

namespace {

// The methods a classifier wrapper and Model_load share.
py::object score(Call& c, bool says) {
  // The estimator's score on (x, y) is kept in the_score rather than returned; get_score reads it
  // back, so get_score before any score finds no such attribute. `says` is true for the wrappers
  // and false for Model_load.
  py::handle self = c.self();
  py::object s = self.attr("clf").attr("score")(c.arg("x"), c.arg("y"));
  py::setattr(self, "the_score", s);
  if (says) ctl::print(c, py::str("模型验证完成"));
  return py::none();
}

// This runs five-fold cross-validation on (X, Y): the five fold scores are averaged, and only the
// mean is kept, in cross_val_score_, for get_cross_val_score.
py::object cross_val_score(Call& c) {
  py::object cross_val_score = ctl::import_from(c, "sklearn.model_selection", "cross_val_score");
  py::handle self = c.self();
  py::object scores = cross_val_score(self.attr("clf"), c.arg("X"), c.arg("Y"), py::arg("cv") = 5);
  py::object mean = scores.attr("mean")();
  py::setattr(self, "cross_val_score_", mean);
  ctl::print(c, py::str("交叉验证完成"));
  return py::none();
}

// `n` counts from 1: n = 1 returns the prediction for the first row of X_test, and n = 0 becomes
// index -1, the last row.
py::object predict(Call& c) {
  py::object predicted = c.self().attr("clf").attr("predict")(c.arg("X_test"));
  py::object index = c.arg("n") - py::int_(1);
  return py::object(predicted[index]);
}

// A classifier wrapper: its constructor makes the estimator, the rest is the
// same for all six (each class with its own copy of the methods).
void wrapper(ctl::Module& m, const char* name, std::vector<ctl::Param> params, ctl::Body ctor) {
  auto cls = m.cls(name);

  // The caller's constructor fills self.clf, which every later method of the class reads.
  cls.def("__init__", std::move(params), std::move(ctor));

  cls.def("fit", {arg("x"), arg("y")}, [](Call& c) {
    py::handle self = c.self();
    ctl::print(c, py::str("开始训练，可能花费较长时间"));
    // In scikit-learn an estimator's fit returns the estimator itself, so fit_ and self.clf name
    // the same trained model.
    py::object trained = self.attr("clf").attr("fit")(c.arg("x"), c.arg("y"));
    py::setattr(self, "fit_", trained);
    ctl::print(c, py::str("训练完成"));
    return py::object(self.attr("fit_"));
  });

  cls.def("score", {arg("x"), arg("y")}, [](Call& c) { return score(c, true); });

  cls.def("get_score", {}, [](Call& c) { return py::object(c.self().attr("the_score")); });

  cls.def("cross_val_score", {arg("X"), arg("Y")}, [](Call& c) { return cross_val_score(c); });

  cls.def("get_cross_val_score", {},
          [](Call& c) { return py::object(c.self().attr("cross_val_score_")); });

  cls.def("predict", {arg("X_test"), arg("n")}, [](Call& c) { return predict(c); });

  cls.def("model_save", {arg("path")}, [](Call& c) {
    py::object dump = ctl::import_from(c, "joblib", "dump");
    // The suffix is always added: a path of "models/tree" saves to "models/tree.joblib", the name
    // Model_load reads back from the same path.
    py::object model_path = c.arg("path") + py::str(".joblib");
    // Written beside the target and put in place whole: a failed dump
    // must not destroy an earlier good model of that name.
    write_beside(c, model_path, "xb",
                 [&](py::handle file) { dump(c.self().attr("clf"), file); });
    ctl::print(c, py::str("保存成功"));
    return py::none();
  });

  cls.done();
}

// The estimator is stored as self.clf, the one attribute every wrapper method and Model_load
// reads.
void set_clf(Call& c, py::object estimator) { py::setattr(c.self(), "clf", estimator); }

}  // namespace

void def_classifiers(ctl::Module& m) {
  wrapper(m, "DecisionTreeClassifier",
          {arg("max_depth", py::none()), arg("min_samples_split", 2), arg("min_samples_leaf", 1),
           arg("min_weight_fraction_leaf", 0.0), arg("random_state", py::none()),
           arg("max_leaf_nodes", py::none())},
          [](Call& c) {
            py::object tree = ctl::import_from(c, "sklearn", "tree");
            // Each argument goes to scikit-learn's DecisionTreeClassifier under the same name, so
            // its defaults are those listed above.
            set_clf(c, tree.attr("DecisionTreeClassifier")(
                           py::arg("max_depth") = c.arg("max_depth"),
                           py::arg("min_samples_split") = c.arg("min_samples_split"),
                           py::arg("min_samples_leaf") = c.arg("min_samples_leaf"),
                           py::arg("min_weight_fraction_leaf") = c.arg("min_weight_fraction_leaf"),
                           py::arg("random_state") = c.arg("random_state"),
                           py::arg("max_leaf_nodes") = c.arg("max_leaf_nodes")));
            return py::none();
          });

  // Only the number of trees and their depth are exposed; every other setting stays at
  // scikit-learn's default.
  wrapper(m, "RandomForestClassifier", {arg("n_estimators", 10), arg("max_depth", 30)},
          [](Call& c) {
            py::object RF = ctl::import_from(c, "sklearn.ensemble", "RandomForestClassifier");
            set_clf(c, RF(py::arg("n_estimators") = c.arg("n_estimators"),
                          py::arg("max_depth") = c.arg("max_depth")));
            return py::none();
          });

  wrapper(m, "KNeighborsClassifier", {arg("n_neighbors", 5)}, [](Call& c) {
    py::object KNN = ctl::import_from(c, "sklearn.neighbors", "KNeighborsClassifier");
    set_clf(c, KNN(py::arg("n_neighbors") = c.arg("n_neighbors")));
    return py::none();
  });

  wrapper(m, "MultinomialNB", {arg("alpha", 1.0)}, [](Call& c) {
    py::object NB = ctl::import_from(c, "sklearn.naive_bayes", "MultinomialNB");
    set_clf(c, NB(py::arg("alpha") = c.arg("alpha")));
    return py::none();
  });

  wrapper(m, "LogisticRegression", {arg("penalty", "l2"), arg("r", 1)}, [](Call& c) {
    py::object LR = ctl::import_from(c, "sklearn.linear_model", "LogisticRegression");
    py::handle penalty = c.arg("penalty");
    // The solver follows the penalty: "l1" takes liblinear, which supports it, and any other
    // value, "l2" included, takes lbfgs.
    const char* solver = ctl::eq(penalty, py::str("l1")) ? "liblinear" : "lbfgs";
    set_clf(c, LR(py::arg("penalty") = penalty, py::arg("C") = 1, py::arg("solver") = solver));
    return py::none();
  });

  wrapper(m, "SVM", {arg("kernel", "rbf")}, [](Call& c) {
    py::object SVC = ctl::import_from(c, "sklearn.svm", "SVC");
    // C is fixed at 1.0 and the kernel comes from the argument; degree is read only by the "poly"
    // kernel, where 1 makes it linear.
    set_clf(c, SVC(py::arg("C") = 1.0, py::arg("kernel") = c.arg("kernel"), py::arg("degree") = 1));
    return py::none();
  });

  auto cls = m.cls("Model_load");

  // This loads path + ".joblib", the file model_save writes, so the same path argument brings a
  // saved model back; the loaded estimator becomes self.clf.
  cls.def("__init__", {arg("path")}, [](Call& c) {
    py::object load = ctl::import_from(c, "joblib", "load");
    py::object model_path = c.arg("path") + py::str(".joblib");
    set_clf(c, load(model_path));
    ctl::print(c, py::str("模型加载完成"));
    return py::none();
  });

  cls.def("fit", {arg("x"), arg("y")}, [](Call& c) {
    // Unlike the wrappers' fit, nothing is printed and fit_ is not set; the fitted estimator is
    // returned directly.
    return py::object(c.self().attr("clf").attr("fit")(c.arg("x"), c.arg("y")));
  });

  // The score is stored in the_score as the wrappers do, but with `says` false nothing is printed.
  cls.def("score", {arg("x"), arg("y")}, [](Call& c) { return score(c, false); });

  cls.def("get_score", {}, [](Call& c) { return py::object(c.self().attr("the_score")); });

  cls.def("predict", {arg("X_test"), arg("n")}, [](Call& c) { return predict(c); });

  cls.def("cross_val_score", {arg("X"), arg("Y")}, [](Call& c) { return cross_val_score(c); });

  cls.def("get_cross_val_score", {},
          [](Call& c) { return py::object(c.self().attr("cross_val_score_")); });

  cls.done();
}

}  // namespace mlearn
