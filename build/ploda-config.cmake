# find_package(ploda): the installed libploda as the imported target ploda::ploda.
# Found relative to this file, so a staged or moved install works as well.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
get_filename_component(PLODA_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ploda::ploda)
  add_library(ploda::ploda STATIC IMPORTED)
  set_target_properties(ploda::ploda PROPERTIES
    IMPORTED_LOCATION "${PLODA_PREFIX}/lib/libploda.a"
    INTERFACE_INCLUDE_DIRECTORIES "${PLODA_PREFIX}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
set(ploda_LIBRARIES ploda::ploda)
