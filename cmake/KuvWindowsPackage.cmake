# The release folder of a Windows station, made by `cmake --install build --prefix <folder>`:
#   <folder>\kuv.exe
#   <folder>\Qt5*.dll, platforms\, styles\ ...   Qt, by windeployqt (Qt's own deployment tool)
#   <folder>\vcruntime140.dll ... / libstdc++-6.dll ...   the compiler's runtime DLLs
#   <folder>\spdlog.dll fmt.dll pugixml.dll icu*.dll ... every other DLL those load (the DLL walk)
#   <folder>\resources\fastboot.exe AdbWinApi.dll AdbWinUsbApi.dll
# The program runs packaged because the resources folder lies beside it; the station copies the whole folder.

set(KUV_FASTBOOT_DIR "" CACHE PATH
    "Folder with fastboot.exe, AdbWinApi.dll and AdbWinUsbApi.dll (Android SDK Platform-Tools for Windows)")

# windeployqt sits beside Qt's qmake.
set(kuv_qt_bin_hint "")
if(TARGET Qt5::qmake)
  get_target_property(kuv_qmake Qt5::qmake IMPORTED_LOCATION)
  get_filename_component(kuv_qt_bin_hint "${kuv_qmake}" DIRECTORY)
endif()
find_program(KUV_WINDEPLOYQT windeployqt HINTS ${kuv_qt_bin_hint} DOC "Qt's windeployqt")

install(TARGETS kuv RUNTIME DESTINATION . COMPONENT station)

# The compiler's runtime. MSVC: its redistributable DLLs (vcruntime140.dll, vcruntime140_1.dll, msvcp140.dll ...)
# from Visual Studio's redistributable folder, beside kuv.exe, so that a station without the Visual C++
# runtime installed starts the program (windeployqt's --compiler-runtime would only add vc_redist.x64.exe, an
# installer nobody runs). MinGW: windeployqt copies libgcc, libstdc++ and winpthread, and the DLL walk below
# would find them beside the compiler anyway.
if(MSVC)
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT station)
  include(InstallRequiredSystemLibraries)
  set(kuv_windeployqt_runtime --no-compiler-runtime)
else()
  set(kuv_windeployqt_runtime --compiler-runtime)
endif()

# Qt's DLLs and plugins.
install(CODE "
  if(NOT EXISTS \"${KUV_WINDEPLOYQT}\")
    message(FATAL_ERROR \"windeployqt not found: configure with KUV_WINDEPLOYQT set to Qt's bin\\\\windeployqt.exe\")
  endif()
  execute_process(COMMAND \"${KUV_WINDEPLOYQT}\" $<IF:$<CONFIG:Debug>,--debug,--release> --no-translations
                          ${kuv_windeployqt_runtime} \"\${CMAKE_INSTALL_PREFIX}/kuv.exe\"
                  RESULT_VARIABLE kuv_deployed)
  if(NOT kuv_deployed EQUAL 0)
    message(FATAL_ERROR \"windeployqt failed (\${kuv_deployed})\")
  endif()
" COMPONENT station)

# Every other DLL that kuv.exe, Qt's DLLs or the plugins load, at any depth (cmake/KuvWindowsDlls.cmake), looked
# for where the tool chain and the package managers keep them, in this order: the folders given in
# KUV_RUNTIME_DLL_DIRS; the folder of each imported library's DLL (vcpkg's installed\<triplet>\bin for
# spdlog, fmt and pugixml; Qt's bin); vcpkg's bin for the target triplet; the compiler's folder (MSYS2's
# mingw64\bin, where its Qt's ICU, PCRE2, zstd, HarfBuzz and FreeType are too); the PATH the build was
# configured with. Windows' own DLLs stay out.
set(KUV_RUNTIME_DLL_DIRS "" CACHE STRING "Further folders with DLLs that the release folder needs (a list)")
set(kuv_dll_dirs ${KUV_RUNTIME_DLL_DIRS})
foreach(library spdlog::spdlog fmt::fmt pugixml::pugixml pugixml::shared pugixml Qt5::Core)
  if(NOT TARGET ${library})
    continue()
  endif()
  get_target_property(kuv_library_type ${library} TYPE)
  if(NOT kuv_library_type STREQUAL "SHARED_LIBRARY")
    continue()
  endif()
  foreach(property IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION)
    get_target_property(kuv_library_dll ${library} ${property})
    if(kuv_library_dll)
      get_filename_component(kuv_library_dir "${kuv_library_dll}" DIRECTORY)
      list(APPEND kuv_dll_dirs "${kuv_library_dir}")
      break()
    endif()
  endforeach()
endforeach()
if(DEFINED _VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
  list(APPEND kuv_dll_dirs "${_VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
endif()
if(kuv_qt_bin_hint)
  list(APPEND kuv_dll_dirs "${kuv_qt_bin_hint}")
endif()
get_filename_component(kuv_compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
list(APPEND kuv_dll_dirs "${kuv_compiler_dir}")
if(CMAKE_HOST_WIN32)
  file(TO_CMAKE_PATH "$ENV{PATH}" kuv_path_dirs)
  list(APPEND kuv_dll_dirs ${kuv_path_dirs})
endif()
list(REMOVE_DUPLICATES kuv_dll_dirs)
set(kuv_dll_dir_arguments "")
foreach(kuv_dll_dir IN LISTS kuv_dll_dirs)
  string(APPEND kuv_dll_dir_arguments " \"${kuv_dll_dir}\"")
endforeach()

# The import tables are read with dumpbin for MSVC, with the tool chain's objdump otherwise.
if(MSVC)
  find_program(KUV_IMPORTS_TOOL dumpbin HINTS "${kuv_compiler_dir}" DOC "dumpbin, to read the DLLs' imports")
  set(kuv_imports_kind dumpbin)
else()
  if(CMAKE_OBJDUMP)
    set(KUV_IMPORTS_TOOL "${CMAKE_OBJDUMP}" CACHE FILEPATH "objdump, to read the DLLs' imports")
  else()
    find_program(KUV_IMPORTS_TOOL objdump HINTS "${kuv_compiler_dir}" DOC "objdump, to read the DLLs' imports")
  endif()
  set(kuv_imports_kind objdump)
endif()
install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/KuvWindowsDlls.cmake\")
  kuv_complete_release_folder(FOLDER \"\${CMAKE_INSTALL_PREFIX}\" TOOL \"${KUV_IMPORTS_TOOL}\"
                              KIND ${kuv_imports_kind} DIRECTORIES${kuv_dll_dir_arguments})
" COMPONENT station)

# The fastboot tool and the two DLLs it loads, in the resource folder the program looks in.
set(kuv_fastboot_files fastboot.exe AdbWinApi.dll AdbWinUsbApi.dll)
if(KUV_FASTBOOT_DIR)
  list(TRANSFORM kuv_fastboot_files PREPEND "${KUV_FASTBOOT_DIR}/")
  install(FILES ${kuv_fastboot_files} DESTINATION resources COMPONENT station)
else()
  install(CODE "message(FATAL_ERROR \"a station needs the fastboot tool: configure with KUV_FASTBOOT_DIR, the \"
                                   \"folder of fastboot.exe, AdbWinApi.dll and AdbWinUsbApi.dll\")"
          COMPONENT station)
endif()
