import os
import warnings

import numpy as np
import pytest

import surface
import control.mlearn as mlearn
from mlearn_support import fails, said

GLOBALS = ["np", "cv2", "csv", "os", "Datasets", "DecisionTreeClassifier", "RandomForestClassifier",
           "KNeighborsClassifier", "MultinomialNB", "LogisticRegression", "SVM", "Model_load",
           "pic2csv", "picshow", "viedo_to_photo"]
WRAPPERS = ["DecisionTreeClassifier", "RandomForestClassifier", "KNeighborsClassifier",
            "MultinomialNB", "LogisticRegression", "SVM"]
START = "开始加载数据集"




def loaded(name="iris"):
    d = mlearn.Datasets()
    said(d.get_Built_data, name)
    return d


@pytest.fixture(autouse=True)
def quiet_library():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# ---- module ------------------------------------------------------------------------

CLASSIFIER_METHODS = [("fit", "(self, x, y)"), ("score", "(self, x, y)"), ("get_score", "(self)"),
                      ("cross_val_score", "(self, X, Y)"), ("get_cross_val_score", "(self)"),
                      ("predict", "(self, X_test, n)"), ("model_save", "(self, path)")]
CONSTRUCTORS = [
    ("DecisionTreeClassifier", "(self, max_depth=None, min_samples_split=2, min_samples_leaf=1, "
                               "min_weight_fraction_leaf=0.0, random_state=None, max_leaf_nodes=None)"),
    ("RandomForestClassifier", "(self, n_estimators=10, max_depth=30)"),
    ("KNeighborsClassifier", "(self, n_neighbors=5)"),
    ("MultinomialNB", "(self, alpha=1.0)"),
    ("LogisticRegression", "(self, penalty='l2', r=1)"),
    ("SVM", "(self, kernel='rbf')"),
]
SURFACE = [("Datasets", (object,), None)] + [("Datasets." + name, sig, None) for name, sig in [
    ("__init__", "(self)"), ("get_Built_data", "(self, name)"), ("csv_read", "(self, csv_path)"),
    ("data_get", "(self)"), ("split", "(self, test_size)"), ("split_get", "(self)"), ("MinMaxScaler", "(self)"),
    ("StandardScaler", "(self)"), ("VarianceThreshold", "(self, k=0)"), ("chi2", "(self, k)"), ("PCA", "(self, k)"),
]] + [row for cls, init in CONSTRUCTORS for row in [(cls, (object,), None), (cls + ".__init__", init, None)]
      + [(cls + "." + name, sig, None) for name, sig in CLASSIFIER_METHODS]] + [
    ("Model_load", (object,), None),
] + [("Model_load." + name, sig, None) for name, sig in [
    ("__init__", "(self, path)"), ("fit", "(self, x, y)"), ("score", "(self, x, y)"), ("get_score", "(self)"),
    ("predict", "(self, X_test, n)"), ("cross_val_score", "(self, X, Y)"), ("get_cross_val_score", "(self)"),
]] + [
    ("pic2csv", "(pic_path, csv_path)", None),
    ("picshow", "(pic_path, j)", None),
    ("viedo_to_photo", "(n, pic_num, img_path, img_name)", None),
]


def test_surface():
    surface.check(mlearn, SURFACE)
    assert [k for k in vars(mlearn) if not k.startswith("__")] == GLOBALS
    assert mlearn.np is np and mlearn.csv.__name__ == "csv" and mlearn.os is os
    # Each class has its own copy of the shared methods.
    assert mlearn.SVM.fit is not mlearn.MultinomialNB.fit


def test_loads_without_the_libraries_and_imports_them_only_in_calls(run_py):
    res = run_py("import sys\n"
                 "import control.mlearn as m\n"
                 "print('sklearn' in sys.modules, 'joblib' in sys.modules)\n"
                 "sys.modules['sklearn'] = None; sys.modules['joblib'] = None\n"
                 "d = m.Datasets(); print(vars(d))\n"
                 "try: d.get_Built_data('iris')\n"
                 "except ImportError as e: print('ImportError')\n"
                 "try: m.Model_load('x')\n"
                 "except ImportError as e: print('ImportError')\n"
                 "print(vars(d))\n")
    assert res.stdout.splitlines() == ["False False", "{}", START, "ImportError", "ImportError", "{}"]


def test_in_method_imports_try_the_package_first(run_py, tmp_path):
    pkg = tmp_path / "control" / "sklearn"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(
        "class _Set:\n"
        "    data = 'inside-data'; target = 'inside-target'\n"
        "class datasets:\n"
        "    load_iris = staticmethod(lambda: _Set())\n")
    res = run_py("import control; control.__path__.insert(0, %r)\n"
                 "import control.mlearn as m\n"
                 "d = m.Datasets(); d.get_Built_data('iris'); print(d.data_get())\n"
                 % str(tmp_path / "control"))
    assert res.stdout.splitlines()[-1] == "('inside-data', 'inside-target')"


# ---- built-in data sets ------------------------------------------------------------------

@pytest.mark.parametrize("name, message", [
    ("digits", "手写数字数据集加载完毕"), ("iris", "鸢尾花数据集加载完毕"),
    ("breast_cancer", "乳腺癌数据集加载完毕"), ("diabetes", "糖尿病数据集加载完毕"),
    ("linnerud", "体能数据集加载完毕")])
def test_built_in_sets_load_as_the_library_gives_them(name, message):
    d = mlearn.Datasets()
    r, lines = said(d.get_Built_data, name=name)
    assert r is None and lines == [START, message]
    assert list(vars(d)) == ["data", "X", "Y"]
    X, Y = d.data_get()
    assert X is d.data.data and Y is d.data.target and d.X is X and d.Y is Y


def test_names_outside_the_table_and_boston_change_nothing():
    d = loaded("iris")
    d.split(20)
    before = dict(vars(d))
    for name in ["Iris", "wine", "", 5]:
        r, lines = said(d.get_Built_data, name)
        assert r is None and lines == [START]
    # This library has no load_boston: its own error, no message, no change.
    _, lines = fails(ImportError, d.get_Built_data, "boston")
    assert lines == [START]
    assert all(vars(d)[k] is v for k, v in before.items()) and vars(d).keys() == before.keys()
    # A new load replaces data, X, Y and keeps the last split.
    said(d.get_Built_data, "digits")
    assert d.X.shape == (1797, 64) and d.Xtrain is before["Xtrain"]


def test_fields_missing_before_load_and_split():
    d = mlearn.Datasets()
    e, _ = fails(AttributeError, d.data_get)
    assert "'X'" in str(e)
    for method in (d.MinMaxScaler, d.StandardScaler, d.VarianceThreshold, lambda: d.PCA(2),
                   lambda: d.chi2(2), lambda: d.split(20)):
        e, lines = fails(AttributeError, method)
        assert "'X'" in str(e) and lines == []
    e, _ = fails(AttributeError, loaded().split_get)
    assert "'Xtrain'" in str(e)


# ---- transforms and split ---------------------------------------------------------------

def test_transforms_store_and_return_the_library_array():
    d = loaded()
    raw = d.data.data.copy()
    x, lines = said(d.MinMaxScaler)
    assert lines == ["数据归一化完成"] and x is d.X
    assert x.min() == 0 and x.max() == 1 and np.array_equal(d.data.data, raw)
    x, lines = said(d.StandardScaler)
    assert lines == ["数据标准化完成"] and x is d.X and abs(x.mean()) < 1e-9
    x, lines = said(d.PCA, 2)
    assert lines == ["数据PCA过滤完成"] and x is d.X and x.shape == (150, 2)
    assert d.Y is d.data.target


def test_selectors():
    d = loaded()
    d.X = np.column_stack([d.X, np.full(150, 3.0)])
    x, lines = said(d.VarianceThreshold)  # default threshold 0: the constant column goes
    assert lines == ["数据方差过滤完成"] and x.shape == (150, 4)
    x, _ = said(d.VarianceThreshold, k=0.5)
    assert x.shape[1] == np.count_nonzero(d.data.data.var(axis=0) > 0.5)
    d = loaded()
    from sklearn.feature_selection import chi2
    best = sorted(np.argsort(chi2(d.X, d.Y)[0])[-2:])
    x, lines = said(d.chi2, 2)
    assert lines == ["数据相关性过滤完成"] and np.array_equal(x, d.data.data[:, best])


def test_a_refused_transform_prints_nothing_and_keeps_x():
    d = loaded()
    x = d.X
    _, lines = fails(ValueError, d.PCA, 10)
    assert lines == [] and d.X is x


@pytest.mark.parametrize("size, rows, line", [(20, 30, "20"), (0.2, 1, "0.2"), (25.0, 38, "25.0")])
def test_split_divides_by_100_and_prints_the_share_as_given(size, rows, line):
    d = loaded()
    r, lines = said(d.split, size)
    assert r is None and lines == ["数据集划分结束，其中测试集占" + line]
    xtr, ytr, xte, yte = d.split_get()
    assert (xtr is d.Xtrain, ytr is d.Ytrain, xte is d.Xtest, yte is d.Ytest) == (True,) * 4
    assert len(xte) == len(yte) == rows and len(xtr) == len(ytr) == 150 - rows


def test_split_failures_and_order_against_transforms():
    d = loaded()
    _, lines = fails(TypeError, d.split, "20")
    assert lines == [] and "Xtrain" not in vars(d)
    _, lines = fails(ValueError, d.split, 100)
    assert lines == [] and "Xtrain" not in vars(d)
    said(d.split, 25)
    said(d.StandardScaler)
    # The split parts keep the features as they were at the split.
    assert np.isin(d.Xtrain[:, 0], d.data.data[:, 0]).all()


# ---- classifier wrappers -------------------------------------------------------------

def test_constructors_pass_the_tabled_keywords():
    lr = mlearn.LogisticRegression()
    assert list(vars(lr)) == ["clf"]
    p = lr.clf.get_params()
    assert (p["penalty"], p["C"], type(p["C"]), p["solver"]) == ("l2", 1, int, "lbfgs")
    p = mlearn.LogisticRegression("l1", 100).clf.get_params()
    assert (p["penalty"], p["C"], p["solver"]) == ("l1", 1, "liblinear")
    p = mlearn.SVM("poly").clf.get_params()
    assert (p["kernel"], p["C"], type(p["C"]), p["degree"]) == ("poly", 1.0, float, 1)
    assert mlearn.SVM().clf.kernel == "rbf"
    rf = mlearn.RandomForestClassifier()
    assert (rf.clf.n_estimators, rf.clf.max_depth) == (10, 30)
    assert (mlearn.RandomForestClassifier(50).clf.n_estimators, mlearn.RandomForestClassifier(50).clf.max_depth) == (50, 30)
    p = mlearn.DecisionTreeClassifier(3, random_state=0).clf.get_params()
    assert (p["max_depth"], p["random_state"], p["min_samples_split"], p["min_samples_leaf"],
            p["min_weight_fraction_leaf"], p["max_leaf_nodes"]) == (3, 0, 2, 1, 0.0, None)
    assert mlearn.KNeighborsClassifier(3).clf.n_neighbors == 3
    assert mlearn.MultinomialNB(alpha=0.5).clf.alpha == 0.5


def test_fit_prints_two_lines_and_keeps_the_trained_estimator():
    d = loaded()
    w = mlearn.KNeighborsClassifier()
    r, lines = said(w.fit, d.X, y=d.Y)
    assert lines == ["开始训练，可能花费较长时间", "训练完成"]
    assert r is w.clf and w.fit_ is w.clf and list(vars(w)) == ["clf", "fit_"]
    nb = mlearn.MultinomialNB()
    _, lines = fails(ValueError, nb.fit, -d.X, d.Y)  # negative features
    assert lines == ["开始训练，可能花费较长时间"] and "fit_" not in vars(nb)
    en = mlearn.LogisticRegression("elasticnet")
    assert en.clf.solver == "lbfgs"
    fails(ValueError, en.fit, d.X, d.Y)


@pytest.mark.parametrize("name", WRAPPERS)
def test_score_cross_validation_and_predict(name):
    d = loaded("iris")
    X = d.X
    w = getattr(mlearn, name)()
    for getter, field in ((w.get_score, "the_score"), (w.get_cross_val_score, "cross_val_score_")):
        e, _ = fails(AttributeError, getter)
        assert field in str(e)
    # Untrained: score fails silently, cross-validation works on copies.
    _, lines = fails(Exception, w.score, X, d.Y)
    assert lines == [] and "the_score" not in vars(w)
    r, lines = said(w.cross_val_score, X=X, Y=d.Y)
    assert r is None and lines == ["交叉验证完成"]
    from sklearn.model_selection import cross_val_score
    mean = w.get_cross_val_score()
    assert 0 <= mean <= 1
    if "Tree" not in name and "Forest" not in name:  # the others draw nothing at random
        assert mean == cross_val_score(w.clf, X, d.Y, cv=5).mean()
    fails(Exception, w.predict, X, 1)
    fails(TypeError, w.cross_val_score, x=X, y=d.Y)
    said(w.fit, X, d.Y)
    r, lines = said(w.score, x=X[:100], y=d.Y[:100])
    assert r is None and lines == ["模型验证完成"]
    first = w.get_score()
    said(w.score, X[100:], d.Y[100:])
    assert w.get_score() == w.clf.score(X[100:], d.Y[100:]) and isinstance(first, float)
    rows = X[[0, 60, 120, 10, 70]]
    p = w.clf.predict(rows)
    got, lines = said(lambda: [w.predict(rows, n) for n in (1, 5, 0, -1)])
    assert got == [p[0], p[4], p[4], p[3]] and lines == []
    assert type(w.predict(X_test=rows, n=1)) is type(p[0])
    fails(IndexError, w.predict, rows, 6)
    fails(TypeError, w.predict, rows, "1")
    fails(IndexError, w.predict, rows, 1.5)


# ---- saved models -------------------------------------------------------------------------

@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_saved_model_loads_in_a_fresh_process_with_the_same_predictions(in_tmp, run_py):
    d = loaded("digits")
    w = mlearn.SVM()
    said(w.fit, d.X, d.Y)
    r, lines = said(w.model_save, "m")
    assert r is None and lines == ["保存成功"] and sorted(os.listdir(in_tmp)) == ["m.joblib"]
    said(w.model_save, "m.joblib")
    assert sorted(os.listdir(in_tmp)) == ["m.joblib", "m.joblib.joblib"]
    np.save(in_tmp / "x.npy", d.X[::7])
    res = run_py("import numpy as np, control.mlearn as m\n"
                 "l = m.Model_load('m'); x = np.load('x.npy')\n"
                 "print([int(l.predict(x, n)) for n in range(1, len(x) + 1)])\n", cwd=str(in_tmp),
                 timeout=180)  # scikit-learn's import alone is slow on a busy machine
    printed, preds = res.stdout.splitlines()
    assert printed == "模型加载完成"
    assert eval(preds) == [int(v) for v in w.clf.predict(d.X[::7])]


def test_model_load_is_quiet_and_has_no_fit_field(in_tmp):
    d = loaded()
    said(mlearn.DecisionTreeClassifier(random_state=0).model_save, "t")  # untrained
    l, lines = said(mlearn.Model_load, path="t")
    assert lines == ["模型加载完成"] and list(vars(l)) == ["clf"]
    fails(Exception, l.score, d.X, d.Y)
    r, lines = said(l.fit, d.X, d.Y)
    assert r is l.clf and lines == [] and list(vars(l)) == ["clf"]
    r, lines = said(l.score, d.X, d.Y)
    assert r is None and lines == [] and l.get_score() == 1.0
    fails(AttributeError, l.get_cross_val_score)
    _, lines = said(l.cross_val_score, d.X, d.Y)
    assert lines == ["交叉验证完成"] and isinstance(l.get_cross_val_score(), float)
    p = l.clf.predict(d.X)
    assert l.predict(d.X, 1) == p[0] and l.predict(d.X, 0) == p[-1]
    fails(IndexError, l.predict, d.X, 152)
    _, lines = fails(FileNotFoundError, mlearn.Model_load, "missing")
    assert lines == []
    fails(TypeError, mlearn.Model_load, 5)


def test_a_failed_save_keeps_the_earlier_model(in_tmp):
    d = loaded()
    w = mlearn.KNeighborsClassifier()
    said(w.fit, d.X, d.Y)
    said(w.model_save, "m")
    good = (in_tmp / "m.joblib").read_bytes()
    w.clf.unpicklable = lambda: None
    _, lines = fails(Exception, w.model_save, "m")
    assert lines == [] and (in_tmp / "m.joblib").read_bytes() == good
    assert os.listdir(in_tmp) == ["m.joblib"]
    e, lines = fails(FileNotFoundError, mlearn.SVM().model_save, "no/such/dir/m")
    assert lines == [] and str(e) == "[Errno 2] No such file or directory: 'no/such/dir/m.joblib'"
    (in_tmp / "d.joblib").mkdir()
    e, lines = fails(IsADirectoryError, w.model_save, "d")
    assert lines == [] and str(e) == "[Errno 21] Is a directory: 'd.joblib'"
    assert sorted(os.listdir(in_tmp)) == ["d.joblib", "m.joblib"] and os.listdir("d.joblib") == []
    (in_tmp / "d.joblib").rmdir()
    _, lines = fails(TypeError, mlearn.SVM().model_save, 5)
    assert lines == [] and os.listdir(in_tmp) == ["m.joblib"]


def test_a_ctrl_c_in_the_clean_up_of_a_failed_save_leaves_no_helper_file(in_tmp, monkeypatch):
    # The helper file's close is interrupted on the way out of a failed
    # write: the file still goes, and the interrupt goes on from the call
    # with the failure behind it.
    class Interrupted:
        def __init__(self, f):
            self._f = f

        def __getattr__(self, name):
            return getattr(self._f, name)

        def close(self):
            self._f.close()
            raise KeyboardInterrupt

    monkeypatch.setattr(mlearn, "open", lambda *a, **k: Interrupted(open(*a, **k)),
                        raising=False)
    w = mlearn.KNeighborsClassifier()
    w.clf.unpicklable = lambda: None
    with pytest.raises(KeyboardInterrupt) as err:
        w.model_save("m")
    assert err.value.__context__ is not None and os.listdir(in_tmp) == []
