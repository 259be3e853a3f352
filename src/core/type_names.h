#pragma once

#include <string>
#include <typeinfo>

namespace kuv {

// The readable name of a type as std::type_info::name() gives it: GCC and Clang give the mangled name,
// which is demangled here; MSVC's is readable already ("class std::runtime_error").
std::string demangled_type_name(const char* name);

// The type of the failure being handled in a catch (...) block, or null when the runtime cannot tell.
const std::type_info* current_failure_type();

}  // namespace kuv
