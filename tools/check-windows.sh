#!/usr/bin/env bash
# The Windows build, checked with the MinGW-w64 cross compiler on Linux, without Wine (CI has none):
# - the Qt-free *_win.cpp files, the Qt-free code they share with Linux and the application manifest's
#   resource are compiled with warnings as errors and linked into build-windows-check/检查/windows_checks.exe
#   (tests/windows/windows_checks.cpp);
# - every other source of kuv.exe (the other *_win.cpp among them) is compiled for Windows in syntax-only
#   mode against Debian's Qt headers, with the forms from uic and the project's own compile commands and
#   flags (warnings as errors), two at a time: a Linux-only call or header in shared code fails here;
# - CMake configures the project for Windows, and its install step lays out the release folder (with
#   stand-ins for windeployqt, the fastboot tool and an MSYS2 package folder of tiny DLLs built here, whose
#   imports the install step follows).
# When Wine is installed, windows_checks.exe runs from a folder with a Chinese name (encodings, COM
# apartments, the WMI queries, files by wide names). Nothing here links a kuv.exe (there is no Qt for Windows
# to link against) or talks to a real device inventory.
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
# The warnings of cmake/KuvBuildOptions.cmake, for the files compiled into objects outside CMake.
flags=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
       -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2 -Werror -O1 -Isrc)

object_of() { echo "$out/obj/$(echo "${1%.cpp}" | tr / _).o"; }

# The Windows-only files free of Qt's classes are compiled into objects and linked into the checks program
# together with the Qt-free files they share with Linux; the other Windows-only files are compiled below with
# the rest of kuv.exe's sources, by the project's own compile commands.
linked_sources=(src/core/platform_win.cpp src/core/console_setup.cpp src/device/device_inventory_win.cpp
                src/device/serial_port_names_win.cpp
                src/core/utf_text.cpp src/core/function_name.cpp src/core/type_names_gnu.cpp
                src/device/device_inventory.cpp src/plans/file_bytes.cpp src/plans/plan_paths.cpp
                tests/windows/windows_checks.cpp)
for source in "${linked_sources[@]}"; do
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
echo "check-windows: ${#linked_sources[@]} files compile into $program_folder/windows_checks.exe" >&2

# Every source of kuv.exe compiled for Windows in syntax-only mode, with the project's own flags and warnings as
# errors: a POSIX call in shared code, a Linux-only header or a Windows branch that does not compile fails here.
# There is no Qt for Windows to link against, but Debian's Qt headers serve for compiling (Qt's headers choose
# their Windows branches from the compiler), and Debian's own moc, uic and rcc make the generated sources
# (forms and meta-objects are the same on every system). So CMake configures the project for Windows with a
# Qt package made of those, and of Debian's spdlog, fmt and pugixml headers (none of /usr/include itself,
# whose C library headers are Linux's); its compile commands, each with -fsyntax-only, become a ninja file
# (written by CMake itself) that runs two at a time and, kept between runs, compiles again only what changed.
headers="$out/linux-headers"
package="$out/cmake-packages"
mkdir -p "$headers" "$package/Qt5" "$package/spdlog" "$package/pugixml"
for header in spdlog fmt pugixml.hpp pugiconfig.hpp; do
  ln -sfn "/usr/include/$header" "$headers/$header"
done
qt_headers=$(dirname "$(dirname "$(find /usr/include -path '*/qt5/QtCore/qglobal.h' -print -quit)")")
if [ ! -d "$qt_headers/QtWidgets" ] || [ ! -d "$qt_headers/QtSerialPort" ]; then
  echo "check-windows: Qt's headers not found: install qtbase5-dev and libqt5serialport5-dev (tools/deps.sh)" >&2
  exit 1
fi
cat >"$package/Qt5/Qt5Config.cmake" <<PACKAGE
# Debian's Qt headers and code generators, standing in for a Qt built for Windows.
set(Qt5Core_VERSION_MAJOR 5)
set(Qt5Core_VERSION_MINOR 15)
set(Qt5Core_VERSION_STRING 5.15)
set(Qt5Widgets_VERSION_MAJOR 5)
set(Qt5Widgets_VERSION_MINOR 15)
foreach(component Core Gui Widgets SerialPort Test)
  if(NOT TARGET Qt5::\${component})
    add_library(Qt5::\${component} INTERFACE IMPORTED)
    string(TOUPPER \${component} upper)
    set_target_properties(Qt5::\${component} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "$qt_headers;$qt_headers/Qt\${component}"
      INTERFACE_COMPILE_DEFINITIONS QT_\${upper}_LIB)
  endif()
endforeach()
set_target_properties(Qt5::Gui Qt5::SerialPort Qt5::Test PROPERTIES INTERFACE_LINK_LIBRARIES Qt5::Core)
set_target_properties(Qt5::Widgets PROPERTIES INTERFACE_LINK_LIBRARIES Qt5::Gui)
foreach(tool moc uic rcc)
  if(NOT TARGET Qt5::\${tool})
    add_executable(Qt5::\${tool} IMPORTED)
    set_target_properties(Qt5::\${tool} PROPERTIES IMPORTED_LOCATION /usr/lib/qt5/bin/\${tool})
  endif()
endforeach()
PACKAGE
printf 'set(PACKAGE_VERSION 5.15.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' >"$package/Qt5/Qt5ConfigVersion.cmake"
cat >"$package/spdlog/spdlogConfig.cmake" <<PACKAGE
add_library(spdlog::spdlog INTERFACE IMPORTED)
# As Debian builds it: a compiled library on the separate fmt.
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$PWD/$headers"
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_COMPILED_LIB;SPDLOG_FMT_EXTERNAL")
PACKAGE
cat >"$package/pugixml/pugixmlConfig.cmake" <<PACKAGE
add_library(pugixml::pugixml INTERFACE IMPORTED)
set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$PWD/$headers")
PACKAGE
# Stand-ins for the install step: the fastboot tool's folder; a package folder as MSYS2's mingw64/bin holds
# it, with tiny DLLs built here whose imports chain as an MSYS2 Qt's do (Qt5Core loads ICU, whose file name
# differs in letter case from the import, and ICU its data; the platform plugin loads FreeType, which loads
# HarfBuzz, which loads FreeType again); a kuv.exe that loads Qt5Core; and a windeployqt that notes what it was
# asked and copies Qt's own DLL and plugin, as the real one does, and nothing they load.
stand_ins="$out/install-stand-ins"
packages="$stand_ins/mingw64-bin"
rm -rf "$packages"
mkdir -p "$stand_ins/fastboot" "$packages/plugins/platforms" "$stand_ins/dlls"
touch "$stand_ins/fastboot/fastboot.exe" "$stand_ins/fastboot/AdbWinApi.dll" "$stand_ins/fastboot/AdbWinUsbApi.dll"
c_compiler=x86_64-w64-mingw32-gcc-posix
stand_in_dll() {  # name, folder, function, imported DLLs (their files), what the function calls
  local name=$1 folder=$2 function=$3 imports=$4 body=$5
  printf '%s\n__declspec(dllexport) int %s(void) { return %s; }\n' "$6" "$function" "$body" \
    >"$stand_ins/dlls/$function.c"
  # shellcheck disable=SC2086
  "$c_compiler" -shared -o "$folder/$name" "$stand_ins/dlls/$function.c" $imports
}
stand_in_dll libicudata69.dll "$packages" icu_data "" 1 ""
stand_in_dll libicuuc69.dll "$packages" icu_common "$packages/libicudata69.dll" "icu_data()" "int icu_data(void);"
stand_in_dll libfreetype-6.dll "$packages" free_type "" 1 ""
stand_in_dll libharfbuzz-0.dll "$packages" harf_buzz "$packages/libfreetype-6.dll" "free_type()" \
  "int free_type(void);"
stand_in_dll libfreetype-6.dll "$packages" free_type "$packages/libharfbuzz-0.dll" "harf_buzz()" \
  "int harf_buzz(void);"
stand_in_dll Qt5Core.dll "$packages" qt_core "$packages/libicuuc69.dll" "icu_common()" "int icu_common(void);"
mv "$packages/libicuuc69.dll" "$packages/LibIcuUc69.dll"
stand_in_dll qwindows.dll "$packages/plugins/platforms" qt_platform "$packages/Qt5Core.dll $packages/libfreetype-6.dll" \
  "qt_core() + free_type()" "int qt_core(void); int free_type(void);"
printf 'int qt_core(void);\nint main(void) { return qt_core(); }\n' >"$stand_ins/dlls/kuv.c"
cat >"$stand_ins/windeployqt" <<TOOL
#!/bin/sh
for program; do :; done
folder=\$(dirname "\$program")
echo "windeployqt \$*" >"\$folder/windeployqt.txt"
mkdir -p "\$folder/platforms"
cp "$PWD/$packages/Qt5Core.dll" "\$folder/"
cp "$PWD/$packages/plugins/platforms/qwindows.dll" "\$folder/platforms/"
TOOL
chmod +x "$stand_ins/windeployqt"
cmake -S . -B "$out/cmake" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_RC_COMPILER="$windres" -DKUV_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DQt5_DIR="$PWD/$package/Qt5" \
  -Dspdlog_DIR="$PWD/$package/spdlog" -Dpugixml_DIR="$PWD/$package/pugixml" \
  -DKUV_FASTBOOT_DIR="$PWD/$stand_ins/fastboot" -DKUV_WINDEPLOYQT="$PWD/$stand_ins/windeployqt" \
  -DKUV_RUNTIME_DLL_DIRS="$PWD/$packages" >"$out/cmake.log" ||
  { cat "$out/cmake.log" >&2; exit 1; }
echo "check-windows: CMake configures the project for Windows" >&2

# The forms (uic) and meta-objects (moc) first.
mapfile -t autogen_targets < <(ninja -C "$out/cmake" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_autogen\): phony$/\1/p')
ninja -C "$out/cmake" "${autogen_targets[@]}" >"$out/autogen.log" || { cat "$out/autogen.log" >&2; exit 1; }

# The files compiled into objects above are left out (they were compiled with warnings as errors already).
cat >"$out/syntax-ninja.cmake" <<'SCRIPT'
# Writes syntax.ninja from the Windows configuration's compile commands: each of the program's own sources
# (and the generated meta-object code; not the resource data from rcc) with -fsyntax-only for -o <object> -c.
file(READ "${out}/cmake/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(rules "rule syntax\n  command = $cmd -MD -MF $out.d && touch $out\n  depfile = $out.d\n  deps = gcc\n")
string(APPEND rules "  description = syntax-only for Windows: $in\n\n")
foreach(index RANGE ${last})
  string(JSON source GET "${commands}" ${index} file)
  string(JSON command GET "${commands}" ${index} command)
  file(RELATIVE_PATH relative "${top}" "${source}")
  get_filename_component(name "${source}" NAME)
  if(NOT source MATCHES "\\.cpp$" OR NOT (relative MATCHES "^src/" OR name STREQUAL "mocs_compilation.cpp"))
    continue()
  endif()
  list(FIND compiled "${relative}" compiled_at)
  if(NOT compiled_at EQUAL -1)
    continue()
  endif()
  string(REGEX REPLACE " -o [^ ]+ -c " " -fsyntax-only " command "${command}")
  string(REPLACE "$" "$$" command "${command}")
  string(REPLACE "/" "_" stamp "${relative}")
  string(APPEND rules "build syntax/${stamp}.ok: syntax ${source}\n  cmd = ${command}\n\n")
endforeach()
file(WRITE "${out}/syntax.ninja" "${rules}")
SCRIPT
compiled=$(printf '%s;' "${linked_sources[@]}")
cmake -Dout="$out" -Dtop="$PWD" "-Dcompiled=${compiled%;}" -P "$out/syntax-ninja.cmake"
started=$(date +%s)
ninja -f syntax.ninja -C "$out" -j2 --quiet ||
  { echo "check-windows: a source of kuv.exe does not compile for Windows (above)" >&2; exit 1; }
count=$(grep -c '^build ' "$out/syntax.ninja")
echo "check-windows: the other $count sources of kuv.exe compile for Windows (syntax only, $(( $(date +%s) - started )) s)" >&2

# The install step lays out the release folder: kuv.exe (the stand-in that loads Qt5Core: nothing of ours is
# linked), Qt by windeployqt, every DLL those load at any depth (from the package folder, by the import
# tables), the fastboot tool in resources; nothing of Windows itself (KERNEL32.dll, msvcrt.dll).
cmake -P tests/windows/dll_imports_test.cmake >&2
release="$out/release"
rm -rf "$release"
"$c_compiler" -o "$out/cmake/kuv.exe" "$stand_ins/dlls/kuv.c" "$packages/Qt5Core.dll"
cmake --install "$out/cmake" --prefix "$release" >"$out/install.log" || { cat "$out/install.log" >&2; exit 1; }
for file in kuv.exe windeployqt.txt resources/fastboot.exe resources/AdbWinApi.dll resources/AdbWinUsbApi.dll \
            Qt5Core.dll platforms/qwindows.dll LibIcuUc69.dll libicudata69.dll libfreetype-6.dll libharfbuzz-0.dll; do
  if [ ! -e "$release/$file" ]; then
    echo "check-windows: the install step left $file out of the release folder" >&2
    cat "$out/install.log" >&2
    exit 1
  fi
done
unexpected=$(cd "$release" && find . -type f | sort | grep -v -x -e ./kuv.exe -e ./windeployqt.txt -e './resources/.*' \
  -e ./Qt5Core.dll -e ./platforms/qwindows.dll -e ./LibIcuUc69.dll -e ./libicudata69.dll -e ./libfreetype-6.dll \
  -e ./libharfbuzz-0.dll || true)
if [ -n "$unexpected" ]; then
  echo "check-windows: the install step put files into the release folder that nothing loads:" $unexpected >&2
  exit 1
fi
deployed=$(cat "$release/windeployqt.txt")
# A DLL found in no folder stops the install, naming it and what needs it.
mv "$packages/libicudata69.dll" "$stand_ins/libicudata69.dll.away"
rm -rf "$release"
if cmake --install "$out/cmake" --prefix "$release" >"$out/install-missing.log" 2>&1; then
  echo "check-windows: the install step did not fail on a DLL that no folder holds" >&2
  exit 1
fi
mv "$stand_ins/libicudata69.dll.away" "$packages/libicudata69.dll"
if ! grep -q 'libicudata69.dll (needed by LibIcuUc69.dll)' "$out/install-missing.log"; then
  echo "check-windows: the install step failed on a missing DLL without naming it:" >&2
  cat "$out/install-missing.log" >&2
  exit 1
fi
echo "check-windows: the install step lays out the release folder ($deployed; the DLLs that Qt and its plugins" \
  "load, at any depth; a missing one named)" >&2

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
