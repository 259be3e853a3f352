#pragma once

#include <string_view>

namespace kuv {

// The bare name of the function a log record was made in, whatever the compiler put there. GCC and Clang
// give "download_process"; MSVC gives "kuv::cli::KuvCli::download_process", and inside a lambda
// "...::<lambda_1>::operator ()". Namespaces, classes and a trailing template argument list are dropped, so
// both logs show the same name on every compiler. Empty for a null pointer.
std::string_view bare_function_name(const char* function);

}  // namespace kuv
