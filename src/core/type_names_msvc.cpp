// MSVC: type names are readable as they come, and the runtime does not tell a caught type apart in
// catch (...).
#include "core/type_names.h"

namespace kuv {

std::string demangled_type_name(const char* name) {
    return name;
}

const std::type_info* current_failure_type() {
    return nullptr;
}

}  // namespace kuv
