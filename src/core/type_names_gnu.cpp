// GCC and Clang (also MinGW): the Itanium C++ ABI's demangler and exception type.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "core/type_names.h"

namespace kuv {

std::string demangled_type_name(const char* name) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

const std::type_info* current_failure_type() {
    return abi::__cxa_current_exception_type();
}

}  // namespace kuv
