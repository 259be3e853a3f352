/*
 * Runs one front end per call and passes its status through; a failed window set-up ends the call
 * there, without falling back to the console.
 */
#include "core/entry.h"

namespace kuv {

int run_entry(const std::vector<std::string>& args, const std::string& os_name, const FrontEnds& front_ends,
              std::ostream& out) {
    const bool no_argument = args.size() <= 1;
    const bool window_asked = args.size() == 2 && args[1] == kWindowOption;
    if ((no_argument && os_name == "Windows") || window_asked) {
        if (const int status = front_ends.setup_window(); status != 0) {
            return status;
        }
        out << "KUV GUI" << std::endl;
        return front_ends.run_window();
    }
    // Off Windows a bare command only gets this notice and still goes on to the console.
    if (no_argument) {
        out << "GUI is only supported on Windows" << std::endl;
    }
    out << "launch kuv cli..." << std::endl;
    return front_ends.run_console(args);
}

}  // namespace kuv
