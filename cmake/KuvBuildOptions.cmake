# One INTERFACE target carries the warnings, defines and sanitizer flags that every KUV target shares.
add_library(kuv_build_options INTERFACE)
add_library(kuv::build_options ALIAS kuv_build_options)

target_compile_options(kuv_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(KUV_WERROR)
  target_compile_options(kuv_build_options INTERFACE -Werror)
endif()

# Qt safety defines: no implicit ASCII casts into QString, no deprecated API.
target_compile_definitions(kuv_build_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_USE_QSTRINGBUILDER
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)

if(KUV_SANITIZE)
  string(REPLACE ";" "," kuv_sanitizers "${KUV_SANITIZE}")
  target_compile_options(kuv_build_options INTERFACE -fsanitize=${kuv_sanitizers} -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=all)
  target_link_options(kuv_build_options INTERFACE -fsanitize=${kuv_sanitizers})
endif()
