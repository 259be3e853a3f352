# One INTERFACE target carries the warnings, defines and sanitizer flags that every KUV target shares.
add_library(kuv_build_options INTERFACE)
add_library(kuv::build_options ALIAS kuv_build_options)

if(MSVC)
  # /utf-8: the sources, and the Chinese texts in them, are UTF-8; /Zc:__cplusplus: the real language level.
  target_compile_options(kuv_build_options INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus)
  # std::fopen, std::localtime and std::strerror are used as the standard has them, with their caveats
  # handled where they are called.
  target_compile_definitions(kuv_build_options INTERFACE _CRT_SECURE_NO_WARNINGS)
  if(KUV_WERROR)
    target_compile_options(kuv_build_options INTERFACE /WX)
  endif()
else()
  target_compile_options(kuv_build_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
  if(KUV_WERROR)
    target_compile_options(kuv_build_options INTERFACE -Werror)
  endif()
endif()

# Qt safety defines: no implicit ASCII casts into QString, no deprecated API. A test target may set its
# property KUV_ASCII_TO_QSTRING to compare QStrings with plain literals.
target_compile_definitions(kuv_build_options INTERFACE
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KUV_ASCII_TO_QSTRING>>>:QT_NO_CAST_FROM_ASCII> QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_USE_QSTRINGBUILDER
  QT_DISABLE_DEPRECATED_BEFORE=0x050F00
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)

if(KUV_SANITIZE AND MSVC)
  if(NOT KUV_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "MSVC offers the address sanitizer only: KUV_SANITIZE=address")
  endif()
  target_compile_options(kuv_build_options INTERFACE /fsanitize=address)
elseif(KUV_SANITIZE)
  string(REPLACE ";" "$<COMMA>" kuv_sanitizers "${KUV_SANITIZE}")
  # Test code (targets with the property KUV_TEST_CODE) leaves out the undefined-behaviour checks: the code
  # under test keeps them, and in a GoogleTest file they double the compile time while checking only the
  # test's own arithmetic. Address and thread checks stay, as a race or an overrun has two sides.
  set(kuv_test_sanitizers ${KUV_SANITIZE})
  list(REMOVE_ITEM kuv_test_sanitizers undefined)
  string(REPLACE ";" "$<COMMA>" kuv_test_sanitizers "${kuv_test_sanitizers}")
  set(kuv_test_code "$<BOOL:$<TARGET_PROPERTY:KUV_TEST_CODE>>")
  target_compile_options(kuv_build_options INTERFACE
    $<$<NOT:${kuv_test_code}>:-fsanitize=${kuv_sanitizers}>
    $<$<AND:${kuv_test_code},$<BOOL:${kuv_test_sanitizers}>>:-fsanitize=${kuv_test_sanitizers}>
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  string(REPLACE ";" "," kuv_sanitizers "${KUV_SANITIZE}")
  target_link_options(kuv_build_options INTERFACE -fsanitize=${kuv_sanitizers})
endif()
