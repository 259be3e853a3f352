#include "core/function_name.h"

namespace kuv {

std::string_view bare_function_name(const char* function) {
    if (function == nullptr) {
        return {};
    }
    std::string_view name(function);
    // A trailing template argument list: "wait_for_new<class kuv::UsbBusError>".
    if (!name.empty() && name.back() == '>' && name.find("operator") == std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = name.size(); i-- > 0;) {
            depth += name[i] == '>' ? 1 : name[i] == '<' ? -1 : 0;
            if (depth == 0) {
                name = name.substr(0, i);
                break;
            }
        }
    }
    // The last "::" outside angle brackets: "kuv::`anonymous-namespace'::Scan<a::b>::run" gives "run".
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') {
            ++depth;
        } else if (name[i] == '>') {
            --depth;
        } else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    name.remove_prefix(start);
    // MSVC writes a lambda's call operator with a blank: "operator ()".
    return name == "operator ()" ? std::string_view("operator()") : name;
}

}  // namespace kuv
