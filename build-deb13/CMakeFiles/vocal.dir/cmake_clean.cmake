file(REMOVE_RECURSE
  "CMakeFiles/vocal.dir/link.d"
  "CMakeFiles/vocal.dir/control/vocal/chat.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/chat.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/convert.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/convert.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/module.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/module.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/object.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/object.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/playback.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/playback.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/recognize.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/recognize.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/record.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/record.cpp.o.d"
  "CMakeFiles/vocal.dir/control/vocal/synthesis.cpp.o"
  "CMakeFiles/vocal.dir/control/vocal/synthesis.cpp.o.d"
  "python/control/vocal.cpython-313-x86_64-linux-gnu.so"
  "python/control/vocal.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/vocal.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
