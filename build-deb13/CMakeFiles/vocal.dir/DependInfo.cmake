
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/src-portable/control/vocal/chat.cpp" "CMakeFiles/vocal.dir/control/vocal/chat.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/chat.cpp.o.d"
  "/src-portable/control/vocal/convert.cpp" "CMakeFiles/vocal.dir/control/vocal/convert.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/convert.cpp.o.d"
  "/src-portable/control/vocal/module.cpp" "CMakeFiles/vocal.dir/control/vocal/module.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/module.cpp.o.d"
  "/src-portable/control/vocal/object.cpp" "CMakeFiles/vocal.dir/control/vocal/object.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/object.cpp.o.d"
  "/src-portable/control/vocal/playback.cpp" "CMakeFiles/vocal.dir/control/vocal/playback.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/playback.cpp.o.d"
  "/src-portable/control/vocal/recognize.cpp" "CMakeFiles/vocal.dir/control/vocal/recognize.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/recognize.cpp.o.d"
  "/src-portable/control/vocal/record.cpp" "CMakeFiles/vocal.dir/control/vocal/record.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/record.cpp.o.d"
  "/src-portable/control/vocal/synthesis.cpp" "CMakeFiles/vocal.dir/control/vocal/synthesis.cpp.o" "gcc" "CMakeFiles/vocal.dir/control/vocal/synthesis.cpp.o.d"
  "" "python/control/vocal.cpython-313-x86_64-linux-gnu.so" "gcc" "CMakeFiles/vocal.dir/link.d"
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_LINKED_INFO_FILES
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_FORWARD_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
