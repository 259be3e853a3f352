#!/usr/bin/env bash
# The Windows-only code, checked with the MinGW-w64 cross compiler: every *_win.cpp and the application
# manifest's resource are compiled with warnings as errors, then linked with the Qt-free code they share
# with Linux into build-windows-check/windows_checks.exe (tests/windows/windows_checks.cpp); CMake must
# configure the project for Windows (with stand-ins for Qt, spdlog and pugixml). When Wine is
# installed, that program runs from a folder with a Chinese name (encodings, COM apartments, the WMI
# queries); without Wine it is only built. The parts of KUV that use Qt cannot be built here (there is no
# Qt for Windows to link), nor can anything talk to a real device inventory.
#
# Fails when the cross compiler is missing: install g++-mingw-w64-x86-64-posix (tools/deps.sh does). Only an
# explicit KUV_SKIP_MINGW=1 (which also keeps tools/deps.sh from installing it) leaves the check out.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KUV_SKIP_MINGW:-0}" = 1 ]; then
  echo "check-windows: LEFT OUT on request (KUV_SKIP_MINGW=1): the Windows-only code is not checked" >&2
  exit 0
fi

compiler=x86_64-w64-mingw32-g++-posix
windres=x86_64-w64-mingw32-windres
for tool in "$compiler" "$windres"; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-windows: $tool not found: install g++-mingw-w64-x86-64-posix (tools/deps.sh)" >&2
    exit 1
  fi
done

out=build-windows-check
mkdir -p "$out/obj"
flags=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
       -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2 -Werror -O1 -Isrc)

object_of() { echo "$out/obj/$(echo "${1%.cpp}" | tr / _).o"; }

# Every Windows-only file compiles; those free of Qt's classes are linked into the checks program together
# with the Qt-free files they share with Linux.
mapfile -t windows_sources < <(find src -name '*_win.cpp' | sort)
linked_sources=(src/core/platform_win.cpp src/device/device_inventory_win.cpp
                src/device/serial_port_names_win.cpp
                src/core/utf_text.cpp src/core/function_name.cpp src/core/type_names_gnu.cpp
                src/device/device_inventory.cpp src/plans/file_bytes.cpp src/plans/plan_paths.cpp
                tests/windows/windows_checks.cpp)
for source in $(printf '%s\n' "${windows_sources[@]}" "${linked_sources[@]}" | sort -u); do
  "$compiler" "${flags[@]}" -c "$source" -o "$(object_of "$source")"
done
"$windres" src/core/kuv_win.rc -O coff -o "$out/obj/kuv_win_manifest.o"
objects=("$out/obj/kuv_win_manifest.o")
for source in "${linked_sources[@]}"; do
  objects+=("$(object_of "$source")")
done

# Twice: with the manifest as kuv has it (UTF-8 ANSI code page), and without it, as on a Windows older than
# 10 1903 that ignores the manifest, where only the wide command line brings the arguments in UTF-8.
program_folder="$out/检查"
mkdir -p "$program_folder"
libraries=(-lwbemuuid -lole32 -loleaut32 -ladvapi32 -lsetupapi -lshell32)
"$compiler" -static -o "$program_folder/windows_checks.exe" "${objects[@]}" "${libraries[@]}"
"$compiler" -static -o "$program_folder/windows_checks_without_manifest.exe" "${objects[@]:1}" "${libraries[@]}"
echo "check-windows: ${#windows_sources[@]} Windows-only files compile; $program_folder/windows_checks.exe built" >&2

# CMake configures the project for Windows (MinGW here) without Linux's pkg-config, libusb and umockdev. Qt, spdlog and pugixml for Windows are not available here: empty
# stand-in packages satisfy find_package, so only the project's own CMake logic is checked.
stubs="$out/cmake-stubs"
mkdir -p "$stubs/Qt5" "$stubs/spdlog" "$stubs/pugixml"
cat >"$stubs/Qt5/Qt5Config.cmake" <<'STUB'
foreach(component Core Gui Widgets SerialPort Test)
  if(NOT TARGET Qt5::${component})
    add_library(Qt5::${component} INTERFACE IMPORTED)
  endif()
endforeach()
STUB
printf 'set(PACKAGE_VERSION 5.15.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' >"$stubs/Qt5/Qt5ConfigVersion.cmake"
echo 'add_library(spdlog::spdlog INTERFACE IMPORTED)' >"$stubs/spdlog/spdlogConfig.cmake"
echo 'add_library(pugixml::pugixml INTERFACE IMPORTED)' >"$stubs/pugixml/pugixmlConfig.cmake"
cmake -S . -B "$out/cmake" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_RC_COMPILER="$windres" -DKUV_WERROR=ON -DQt5_DIR="$PWD/$stubs/Qt5" -Dspdlog_DIR="$PWD/$stubs/spdlog" \
  -Dpugixml_DIR="$PWD/$stubs/pugixml" >"$out/cmake.log" || { cat "$out/cmake.log" >&2; exit 1; }
echo "check-windows: CMake configures the project for Windows" >&2

wine=$(command -v wine64 || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
fi
if [ -z "$wine" ]; then
  echo "check-windows: wine64 is not installed: windows_checks.exe was built, not run" >&2
  exit 0
fi
export WINEPREFIX="$PWD/$out/wineprefix" WINEDEBUG=-all
# 固件包\配置.xml: a configuration path with Chinese characters, relative to the working folder the program
# makes. Run in a terminal (script) so that Wine gives the program a console; its lines come from the report.
for program in windows_checks windows_checks_without_manifest; do
  echo "== $program.exe under Wine" >&2
  report="$out/$program.report"
  rm -f "$report"
  command=$(printf '%q ' timeout 300 "$wine" "$program_folder/$program.exe" '固件包\配置.xml' "Z:$PWD/$report")
  status=0
  SHELL=/bin/bash script -qec "$command" /dev/null >/dev/null 2>&1 || status=$?
  cat "$report" 2>/dev/null || echo "check-windows: $program.exe wrote no report" >&2
  if [ "$status" -ne 0 ]; then
    echo "check-windows: the Windows checks failed under Wine ($program.exe, status $status)" >&2
    exit 1
  fi
done
echo "check-windows: the Windows checks pass under Wine" >&2
