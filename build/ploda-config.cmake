# find_package(ploda): the installed library as two imported targets,
# ploda::ploda (libploda.a) and ploda::ploda_shared (libploda.so.1), each with
# the public headers, the C++20 requirement and the threads library.
# Found relative to this file, so a staged or moved install works as well.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
get_filename_component(PLODA_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ploda::ploda)
  add_library(ploda::ploda STATIC IMPORTED)
  set_target_properties(ploda::ploda PROPERTIES
    IMPORTED_LOCATION "${PLODA_PREFIX}/lib/libploda.a"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX
    INTERFACE_INCLUDE_DIRECTORIES "${PLODA_PREFIX}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    # A C program linking the static library needs the C++ runtime it uses.
    INTERFACE_LINK_LIBRARIES "Threads::Threads;$<$<LINK_LANGUAGE:C>:stdc++>;$<$<LINK_LANGUAGE:C>:m>")
endif()
if(NOT TARGET ploda::ploda_shared)
  add_library(ploda::ploda_shared SHARED IMPORTED)
  set_target_properties(ploda::ploda_shared PROPERTIES
    IMPORTED_LOCATION "${PLODA_PREFIX}/lib/libploda.so.1"
    IMPORTED_SONAME libploda.so.1
    INTERFACE_INCLUDE_DIRECTORIES "${PLODA_PREFIX}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
set(ploda_LIBRARIES ploda::ploda)
