# Completes a Windows release folder with every DLL that its programs and plugins load, at any depth: the
# import tables of kuv.exe and of every DLL in the folder (Qt's own DLLs and its plugins included) are read,
# and each DLL they name that is neither in the folder nor a Windows system DLL is copied in from the first
# of the given folders that holds it, and read in its turn. An MSYS2 Qt, for one, loads ICU, PCRE2, zstd,
# HarfBuzz and FreeType, which windeployqt does not copy.
#
# Used by the install step in script mode (include() it, then call kuv_complete_release_folder). Runs on any
# host: the import tables come from objdump -p (MinGW, LLVM) or dumpbin /dependents (MSVC), and names are
# compared without regard to letter case, as Windows does, also on a file system that is case-sensitive.
# (CMake's file(GET_RUNTIME_DEPENDENCIES) lower-cases the names before it looks for them, so off Windows it
# finds no DLL whose file name has a capital letter, such as Qt5Core.dll: it cannot be tried out here.)

cmake_policy(VERSION 3.25)

# DLLs that every Windows 10 has in its system folder, named by the programs that Qt, MinGW-w64 and MSVC
# build (lower case). On Windows the system folder itself is asked as well; the table serves a folder laid
# out on another system, and a system DLL is never copied even where a package folder happens to hold one.
set(KUV_WINDOWS_SYSTEM_DLLS
    advapi32.dll authz.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll d2d1.dll d3d11.dll
    d3d12.dll d3d9.dll dbghelp.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll gdiplus.dll glu32.dll
    hid.dll imm32.dll iphlpapi.dll kernel32.dll mpr.dll msimg32.dll msvcrt.dll ncrypt.dll netapi32.dll
    normaliz.dll ntdll.dll ole32.dll oleaut32.dll opengl32.dll powrprof.dll propsys.dll psapi.dll rpcrt4.dll
    secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll usp10.dll
    uxtheme.dll version.dll winhttp.dll wininet.dll winmm.dll winspool.drv winusb.dll wldap32.dll ws2_32.dll
    wsock32.dll wtsapi32.dll)

# The DLL names in a dump of one file's import tables, in the order they appear. `kind` is objdump (lines
# "DLL Name: X" of objdump -p) or dumpbin (the indented names under "Image has the following dependencies"
# and "... delay load dependencies" of dumpbin /dependents).
function(kuv_dll_names_in_dump kind dump result)
  string(REPLACE ";" "," dump "${dump}")
  string(REGEX REPLACE "\r?\n" ";" lines "${dump}")
  set(names "")
  set(in_list FALSE)
  foreach(line IN LISTS lines)
    if(kind STREQUAL "objdump")
      if(line MATCHES "^[ \t]*DLL Name:[ \t]*(.+[^ \t])[ \t]*$")
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "Image has the following (delay load )?dependencies:")
      set(in_list TRUE)
    elseif(in_list AND line MATCHES "^[ \t]+([^ \t]+\\.[A-Za-z0-9]+)[ \t]*$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(in_list AND NOT line MATCHES "^[ \t]*$")
      set(in_list FALSE)
    endif()
  endforeach()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()

# Whether a DLL belongs to Windows itself: an API set, a name of the table above, or (on Windows) a file of
# the system folder.
function(kuv_is_windows_system_dll name result)
  string(TOLOWER "${name}" lower)
  set(system FALSE)
  if(lower MATCHES "^(api|ext)-ms-")
    set(system TRUE)
  elseif(lower IN_LIST KUV_WINDOWS_SYSTEM_DLLS)
    set(system TRUE)
  elseif(CMAKE_HOST_WIN32 AND DEFINED ENV{SystemRoot})
    file(TO_CMAKE_PATH "$ENV{SystemRoot}" windows_folder)
    if(EXISTS "${windows_folder}/System32/${name}")
      set(system TRUE)
    endif()
  endif()
  set(${result} ${system} PARENT_SCOPE)
endfunction()

# kuv_complete_release_folder(FOLDER <release folder> TOOL <objdump or dumpbin path> KIND objdump|dumpbin
#                             DIRECTORIES <folders to copy from, in order>...)
# Reads kuv.exe and every .exe and .dll under FOLDER except resources/ (the fastboot tool's own folder),
# copies the missing DLLs into FOLDER, and fails naming every DLL found nowhere and the file that needs it.
function(kuv_complete_release_folder)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "FOLDER;TOOL;KIND" "DIRECTORIES")
  if(NOT arg_TOOL)
    message(FATAL_ERROR "no tool to read the import tables with (objdump or dumpbin)")
  endif()
  # Every file name of every folder, in lower case, beside its path: looked up without regard to case.
  set(search_folders "${arg_FOLDER}" ${arg_DIRECTORIES})
  set(index 0)
  foreach(folder IN LISTS search_folders)
    file(GLOB entries LIST_DIRECTORIES false "${folder}/*")
    set(folder_${index}_names "")
    set(folder_${index}_paths "")
    foreach(entry IN LISTS entries)
      get_filename_component(entry_name "${entry}" NAME)
      string(TOLOWER "${entry_name}" entry_lower)
      list(APPEND folder_${index}_names "${entry_lower}")
      list(APPEND folder_${index}_paths "${entry}")
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR last_folder "${index} - 1")

  file(GLOB_RECURSE found_files LIST_DIRECTORIES false "${arg_FOLDER}/*.exe" "${arg_FOLDER}/*.dll")
  set(queue "")
  set(known "")  # lower-case names handled already
  foreach(file IN LISTS found_files)
    string(FIND "${file}" "${arg_FOLDER}/resources/" in_resources)
    if(in_resources EQUAL 0)
      continue()
    endif()
    list(APPEND queue "${file}")
    get_filename_component(file_name "${file}" NAME)
    string(TOLOWER "${file_name}" file_lower)
    list(APPEND known "${file_lower}")
  endforeach()
  set(copied "")
  set(missing "")
  while(queue)
    list(POP_FRONT queue file)
    if(arg_KIND STREQUAL "dumpbin")
      execute_process(COMMAND "${arg_TOOL}" /nologo /dependents "${file}"
                      OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_VARIABLE errors)
    else()
      execute_process(COMMAND "${arg_TOOL}" -p "${file}"
                      OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_VARIABLE errors)
    endif()
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot read the import tables of ${file} with ${arg_TOOL}: ${errors}")
    endif()
    kuv_dll_names_in_dump("${arg_KIND}" "${dump}" names)
    foreach(name IN LISTS names)
      string(TOLOWER "${name}" lower)
      if(lower IN_LIST known)
        continue()
      endif()
      list(APPEND known "${lower}")
      kuv_is_windows_system_dll("${name}" system)
      if(system)
        continue()
      endif()
      set(found "")
      foreach(index RANGE ${last_folder})
        list(FIND folder_${index}_names "${lower}" at)
        if(NOT at EQUAL -1)
          list(GET folder_${index}_paths ${at} found)
          break()
        endif()
      endforeach()
      if(NOT found)
        get_filename_component(needed_by "${file}" NAME)
        list(APPEND missing "\n  ${name} (needed by ${needed_by})")
        continue()
      endif()
      get_filename_component(found_folder "${found}" DIRECTORY)
      if(found_folder STREQUAL arg_FOLDER)
        list(APPEND queue "${found}")
        continue()
      endif()
      get_filename_component(found_name "${found}" NAME)
      file(COPY "${found}" DESTINATION "${arg_FOLDER}")
      list(APPEND copied "${found_name}")
      list(APPEND queue "${arg_FOLDER}/${found_name}")
    endforeach()
  endwhile()
  if(copied)
    list(JOIN copied " " copied_text)
    message(STATUS "DLLs copied into the release folder: ${copied_text}")
  endif()
  if(missing)
    list(JOIN missing "" missing_text)
    list(JOIN arg_DIRECTORIES "\n  " folders_text)
    message(FATAL_ERROR "the release folder lacks DLLs that none of the folders holds:${missing_text}\n"
                        "Folders searched:\n  ${folders_text}\nAdd the folder that holds them with "
                        "KUV_RUNTIME_DLL_DIRS.")
  endif()
endfunction()
