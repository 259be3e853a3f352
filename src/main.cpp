/*
 * Prepares the process, then hands the arguments and three front-end callbacks to run_entry, whose
 * result goes to end_process. The terminate handler is installed before the arguments are read and
 * any front end is started.
 */
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/kuv_cli.h"
#include "core/console_log.h"
#include "core/entry.h"
#include "core/platform.h"
#include "station/kuv.h"

namespace {

std::terminate_handler previous_terminate = nullptr;

// A failure that escapes everything still leaves the user's console as it was; the usual handler then
// reports it.
[[noreturn]] void restore_console_and_terminate() {
    kuv::platform::restore_console();
    if (previous_terminate != nullptr) {
        previous_terminate();
    }
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    kuv::platform::use_utf8_console();
    previous_terminate = std::set_terminate(restore_console_and_terminate);
    // A failure here is only a warning, and the program goes on.
    if (const auto failure = kuv::platform::end_children_with_process()) {
        std::cerr << "warning: " << *failure << std::endl;
    }
    const std::vector<std::string> args = kuv::platform::command_line(argc, argv);
    kuv::FrontEnds front_ends;
    front_ends.setup_window = [] { return kuv::station::setup_window_front_end(); };
    // Capturing by reference works because argc and argv outlive front_ends, a local of main.
    front_ends.run_window = [&] { return kuv::station::Kuv(argc, argv).run(); };
    front_ends.run_console = [](const std::vector<std::string>& console_args) {
        return kuv::cli::KuvCli(console_args).run();
    };
    kuv::end_process(kuv::run_entry(args, kuv::platform::os_name(), front_ends, std::cout));
}
