"""Classifier: train, score, save and reload a k-nearest-neighbours model."""
import os
import sys
import tempfile

from control import mlearn

data = mlearn.Datasets()
data.get_Built_data("iris")           # 150 flowers, 4 measures each, 3 kinds
data.MinMaxScaler()                   # every measure scaled to 0..1
data.split(20)                        # 20 % kept back for the test
x_train, y_train, x_test, y_test = data.split_get()

knn = mlearn.KNeighborsClassifier(n_neighbors=5)
knn.fit(x_train, y_train)
knn.score(x_test, y_test)
print("test score:", knn.get_score())

folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
knn.model_save(os.path.join(folder, "iris_knn"))        # writes iris_knn.joblib
again = mlearn.Model_load(os.path.join(folder, "iris_knn"))    # reads iris_knn.joblib
print("the reloaded model calls test flower 3 kind", again.predict(x_test, 3))
