# The import-table readers of cmake/KuvWindowsDlls.cmake on the two dumps they read (run with cmake -P by
# tools/check-windows.sh): dumpbin's, which no Linux machine makes, pinned here as MSVC 2019's
# `dumpbin /nologo /dependents` prints it, and objdump's, as MinGW-w64's `objdump -p` prints it; and which
# names count as Windows' own.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/KuvWindowsDlls.cmake")

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}:\n  got      '${actual}'\n  expected '${expected}'")
  endif()
endfunction()

set(dumpbin [=[

Dump of file C:\kuv-release\kuv.exe

File Type: EXECUTABLE IMAGE

  Image has the following dependencies:

    Qt5Widgets.dll
    Qt5Core.dll
    KERNEL32.dll
    MSVCP140.dll
    VCRUNTIME140_1.dll
    api-ms-win-crt-runtime-l1-1-0.dll

  Image has the following delay load dependencies:

    SETUPAPI.dll

  Summary

        2000 .data
        1000 .pdata
]=])
kuv_dll_names_in_dump(dumpbin "${dumpbin}" names)
expect_equal("dumpbin's dependencies"
  "${names}" "Qt5Widgets.dll;Qt5Core.dll;KERNEL32.dll;MSVCP140.dll;VCRUNTIME140_1.dll;api-ms-win-crt-runtime-l1-1-0.dll;SETUPAPI.dll")

set(objdump [=[
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 00008000       0000804c 00000000 00000000 000086b4 00008194

	DLL Name: libicuuc69.dll
	vma:  Hint/Ord Member-Name Bound-To
	8304	  1270  u_strlen_69

	DLL Name: KERNEL32.dll
	vma:  Hint/Ord Member-Name Bound-To
	831c	   283  DeleteCriticalSection
]=])
kuv_dll_names_in_dump(objdump "${objdump}" names)
expect_equal("objdump's DLL names" "${names}" "libicuuc69.dll;KERNEL32.dll")

foreach(name KERNEL32.dll api-ms-win-crt-runtime-l1-1-0.dll SETUPAPI.dll msvcrt.dll WINSPOOL.DRV)
  kuv_is_windows_system_dll(${name} system)
  expect_equal("${name} is Windows' own" "${system}" TRUE)
endforeach()
foreach(name Qt5Core.dll VCRUNTIME140_1.dll MSVCP140.dll libicuuc69.dll libstdc++-6.dll zlib1.dll)
  kuv_is_windows_system_dll(${name} system)
  expect_equal("${name} is shipped" "${system}" FALSE)
endforeach()
message(STATUS "the import-table readers read dumpbin's and objdump's dumps")
