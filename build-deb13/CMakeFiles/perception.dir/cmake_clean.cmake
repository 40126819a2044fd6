file(REMOVE_RECURSE
  "CMakeFiles/perception.dir/link.d"
  "CMakeFiles/perception.dir/control/perception/classify.cpp.o"
  "CMakeFiles/perception.dir/control/perception/classify.cpp.o.d"
  "CMakeFiles/perception.dir/control/perception/colour.cpp.o"
  "CMakeFiles/perception.dir/control/perception/colour.cpp.o.d"
  "CMakeFiles/perception.dir/control/perception/faces.cpp.o"
  "CMakeFiles/perception.dir/control/perception/faces.cpp.o.d"
  "CMakeFiles/perception.dir/control/perception/landmarks.cpp.o"
  "CMakeFiles/perception.dir/control/perception/landmarks.cpp.o.d"
  "CMakeFiles/perception.dir/control/perception/module.cpp.o"
  "CMakeFiles/perception.dir/control/perception/module.cpp.o.d"
  "CMakeFiles/perception.dir/control/perception/recognise.cpp.o"
  "CMakeFiles/perception.dir/control/perception/recognise.cpp.o.d"
  "python/control/perception.cpython-313-x86_64-linux-gnu.so"
  "python/control/perception.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/perception.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
