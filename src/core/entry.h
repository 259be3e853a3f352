#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kuv {

// The two front ends as the entry point sees them. Only the chosen one is ever touched.
struct FrontEnds {
    // Sets up the window front end (its run log first); returns a non-zero exit status when that fails.
    std::function<int()> setup_window;
    // Runs the window until it closes; returns the exit status.
    std::function<int()> run_window;
    // Runs the console program on the whole command line (program name first); returns the exit status.
    std::function<int(const std::vector<std::string>& args)> run_console;
};

// The one argument that opens the window on any system.
inline constexpr const char* kWindowOption = "--window";

// Chooses and runs a front end: the window when the command line holds nothing besides the program name and
// the system is Windows, or only --window; the console otherwise. Returns the process exit status.
int run_entry(const std::vector<std::string>& args, const std::string& os_name, const FrontEnds& front_ends,
              std::ostream& out);

}  // namespace kuv
