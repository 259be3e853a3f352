# The release folder of a Windows station, made by `cmake --install build --prefix <folder>`:
#   <folder>\kuv.exe
#   <folder>\Qt5*.dll, platforms\, styles\ ...   Qt, by windeployqt (Qt's own deployment tool), with the
#                                                compiler's runtime DLLs
#   <folder>\spdlog.dll fmt.dll pugixml.dll ...  the other libraries kuv.exe loads, when built as DLLs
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

# The libraries other than Qt, found in the folders of the PATH the build was configured with (where vcpkg's
# and MSYS2's DLLs are); the system's own DLLs stay out. Only a build on Windows can read kuv.exe's imports.
if(NOT CMAKE_CROSSCOMPILING)
  file(TO_CMAKE_PATH "$ENV{PATH}" kuv_path_dirs)
  install(CODE "set(KUV_PATH_DIRS \"${kuv_path_dirs}\")" COMPONENT station)
  install(CODE [[
    file(GET_RUNTIME_DEPENDENCIES
      EXECUTABLES "${CMAKE_INSTALL_PREFIX}/kuv.exe"
      RESOLVED_DEPENDENCIES_VAR kuv_dlls
      UNRESOLVED_DEPENDENCIES_VAR kuv_missing
      PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^[Qq]t5"
      POST_EXCLUDE_REGEXES "[Ss][Yy][Ss][Tt][Ee][Mm]32" "[Ss][Yy][Ss][Ww][Oo][Ww]64"
      DIRECTORIES ${KUV_PATH_DIRS})
    if(kuv_missing)
      message(FATAL_ERROR "kuv.exe needs DLLs that are not in the PATH: ${kuv_missing}")
    endif()
    file(INSTALL ${kuv_dlls} DESTINATION "${CMAKE_INSTALL_PREFIX}")
  ]] COMPONENT station)
endif()

# Qt's DLLs and plugins, and the compiler's runtime.
install(CODE "
  if(NOT EXISTS \"${KUV_WINDEPLOYQT}\")
    message(FATAL_ERROR \"windeployqt not found: configure with KUV_WINDEPLOYQT set to Qt's bin\\\\windeployqt.exe\")
  endif()
  execute_process(COMMAND \"${KUV_WINDEPLOYQT}\" $<IF:$<CONFIG:Debug>,--debug,--release> --no-translations
                          --compiler-runtime \"\${CMAKE_INSTALL_PREFIX}/kuv.exe\"
                  RESULT_VARIABLE kuv_deployed)
  if(NOT kuv_deployed EQUAL 0)
    message(FATAL_ERROR \"windeployqt failed (\${kuv_deployed})\")
  endif()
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
