
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/src-portable/control/perception/classify.cpp" "CMakeFiles/perception.dir/control/perception/classify.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/classify.cpp.o.d"
  "/src-portable/control/perception/colour.cpp" "CMakeFiles/perception.dir/control/perception/colour.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/colour.cpp.o.d"
  "/src-portable/control/perception/faces.cpp" "CMakeFiles/perception.dir/control/perception/faces.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/faces.cpp.o.d"
  "/src-portable/control/perception/landmarks.cpp" "CMakeFiles/perception.dir/control/perception/landmarks.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/landmarks.cpp.o.d"
  "/src-portable/control/perception/module.cpp" "CMakeFiles/perception.dir/control/perception/module.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/module.cpp.o.d"
  "/src-portable/control/perception/recognise.cpp" "CMakeFiles/perception.dir/control/perception/recognise.cpp.o" "gcc" "CMakeFiles/perception.dir/control/perception/recognise.cpp.o.d"
  "" "python/control/perception.cpython-313-x86_64-linux-gnu.so" "gcc" "CMakeFiles/perception.dir/link.d"
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_LINKED_INFO_FILES
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_FORWARD_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
