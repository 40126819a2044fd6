// control.mlearn: data sets, feature preparation, classifiers, saved models
// and picture data sets.
#include "mlearn.h"

CTL_MODULE(mlearn, module) {
  ctl::Module m(module);
  m.set("np", m.import("numpy"));
  m.set("cv2", m.import("cv2"));
  m.set("csv", m.import("csv"));
  m.set("os", m.import("os"));
  mlearn::def_datasets(m);
  mlearn::def_classifiers(m);
  mlearn::def_csvdata(m);
  mlearn::def_pictures(m);
}
