# Compile time of the product's libraries (the program, the simulator): most of a file's compile time went into
# the Qt, spdlog and standard headers that nearly every file includes, and, optimised, into compiling the same
# inline functions and templates again in every file. So:
# - one precompiled header of those headers, shared by the libraries (kuv_product_pch);
# - unity builds: each library compiles its sources a few at a time as one file;
# - with the tests, a check that every header of those libraries compiles on its own (target kuv_header_check,
#   which tools/test.sh builds beside the tests): the precompiled header, included before everything, would
#   otherwise hide a header's missing include.
# On Linux only, where they are built and tested; the Windows builds compile file by file.
option(KUV_PRECOMPILED_HEADER "Compile the product's libraries with a shared precompiled header" ${KUV_LINUX})
option(KUV_UNITY_BUILD "Compile the product's libraries a few sources at a time (unity build)" ${KUV_LINUX})
option(KUV_CHECK_HEADERS "Check that every header of the product's libraries compiles on its own"
       ${KUV_BUILD_TESTS})

# Sources per unity file: fewer would parse the headers more often, more would leave one of two cores idle at
# the end of a library and recompile more for a one-line change.
set(KUV_UNITY_BATCH_SIZE 6 CACHE STRING "Sources per unity file of the product's libraries")

if(KUV_PRECOMPILED_HEADER)
  # Built with what every library that takes it has: Qt Core, spdlog, the project's flags. A file compiled with
  # further defines may take it (the headers in it do not look at them); one compiled with fewer, or other
  # flags, would be refused: -Winvalid-pch (CMake adds it) says so, an error with warnings as errors, instead of
  # a silently slow build.
  set(kuv_pch_anchor ${CMAKE_BINARY_DIR}/kuv_product_pch.cpp)
  file(CONFIGURE OUTPUT ${kuv_pch_anchor} CONTENT "// The object that carries the product's precompiled header.\n")
  add_library(kuv_product_pch OBJECT ${kuv_pch_anchor})
  target_link_libraries(kuv_product_pch PRIVATE Qt5::Core spdlog::spdlog kuv::build_options)
  target_precompile_headers(kuv_product_pch PRIVATE
    <QByteArray> <QDateTime> <QFile> <QJsonArray> <QJsonDocument> <QJsonObject> <QObject> <QString>
    <QStringList> <QThread>
    <spdlog/spdlog.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <thread>
    <utility> <variant> <vector>)
endif()

# Each header of `target`'s source folder included alone, twice (so that its include guard is tested too), in a
# file of its own, compiled without the precompiled header and without optimisation.
function(kuv_check_headers target)
  get_target_property(folder ${target} SOURCE_DIR)
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  if(WIN32)
    list(FILTER headers EXCLUDE REGEX "_linux\\.h$")
  else()
    list(FILTER headers EXCLUDE REGEX "_win\\.h$")
  endif()
  set(sources)
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    string(REGEX REPLACE "[/.]" "_" name ${relative})
    set(source ${CMAKE_BINARY_DIR}/header_check/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target}_header_check OBJECT EXCLUDE_FROM_ALL ${sources})
  # Everything the library's own sources are compiled with: its private libraries, include folders and defines.
  get_target_property(libraries ${target} LINK_LIBRARIES)
  target_link_libraries(${target}_header_check PRIVATE ${target} ${libraries} kuv::build_options)
  target_include_directories(${target}_header_check PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_header_check PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  get_target_property(uic ${target} AUTOUIC)
  if(uic)
    # The headers that uic makes of the forms, which the library's headers include.
    get_target_property(binary_folder ${target} BINARY_DIR)
    target_include_directories(${target}_header_check PRIVATE ${binary_folder}/${target}_autogen/include)
    add_dependencies(${target}_header_check ${target}_autogen)
  endif()
  target_compile_options(${target}_header_check PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-O0 -g0>)
  set_target_properties(${target}_header_check PROPERTIES DISABLE_PRECOMPILE_HEADERS ON UNITY_BUILD OFF)
  add_dependencies(kuv_header_check ${target}_header_check)
endfunction()

if(KUV_CHECK_HEADERS)
  add_custom_target(kuv_header_check)
endif()

# kuv_build_fast(<library> [NO_PCH] [APART <source>...])
# A product library takes the shared precompiled header (unless NO_PCH: one without Qt and spdlog) and the
# unity build, and, with the tests, has its headers checked. Sources named after APART are compiled on their
# own: those that do not compile beside the others (a helper of the same name in an anonymous namespace, a
# using-directive at namespace level).
function(kuv_build_fast target)
  cmake_parse_arguments(ARG "NO_PCH" "" "APART" ${ARGN})
  if(KUV_PRECOMPILED_HEADER AND NOT ARG_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM kuv_product_pch)
  endif()
  if(KUV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KUV_UNITY_BATCH_SIZE})
    # GCC takes a source included into a unity file for a header, and a class there with a member of a type
    # from the source's anonymous namespace for the fault that it would be in a header. The headers themselves
    # keep the warning where they are compiled on their own (kuv_header_check) and in the tests.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    if(ARG_APART)
      get_target_property(folder ${target} SOURCE_DIR)
      list(TRANSFORM ARG_APART PREPEND ${folder}/)
      set_source_files_properties(${ARG_APART} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  if(KUV_CHECK_HEADERS)
    kuv_check_headers(${target})
  endif()
endfunction()
