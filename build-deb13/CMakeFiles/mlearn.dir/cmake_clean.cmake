file(REMOVE_RECURSE
  "CMakeFiles/mlearn.dir/link.d"
  "CMakeFiles/mlearn.dir/control/mlearn/classifiers.cpp.o"
  "CMakeFiles/mlearn.dir/control/mlearn/classifiers.cpp.o.d"
  "CMakeFiles/mlearn.dir/control/mlearn/csvdata.cpp.o"
  "CMakeFiles/mlearn.dir/control/mlearn/csvdata.cpp.o.d"
  "CMakeFiles/mlearn.dir/control/mlearn/datasets.cpp.o"
  "CMakeFiles/mlearn.dir/control/mlearn/datasets.cpp.o.d"
  "CMakeFiles/mlearn.dir/control/mlearn/module.cpp.o"
  "CMakeFiles/mlearn.dir/control/mlearn/module.cpp.o.d"
  "CMakeFiles/mlearn.dir/control/mlearn/pictures.cpp.o"
  "CMakeFiles/mlearn.dir/control/mlearn/pictures.cpp.o.d"
  "python/control/mlearn.cpython-313-x86_64-linux-gnu.so"
  "python/control/mlearn.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/mlearn.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
