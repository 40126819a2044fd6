"""Classifier: train, score, save and reload a k-nearest-neighbours model.

python3 classifier.py [FOLDER]   (the model goes to FOLDER/iris_knn.joblib; FOLDER default: the current folder)
"""
import os
import sys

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

folder = sys.argv[1] if len(sys.argv) > 1 else "."
model = os.path.abspath(os.path.join(folder, "iris_knn"))
knn.model_save(model)                     # writes iris_knn.joblib
print("model saved to", model + ".joblib")
again = mlearn.Model_load(model)          # reads iris_knn.joblib
print("the reloaded model calls test flower 3 kind", again.predict(x_test, 3))
