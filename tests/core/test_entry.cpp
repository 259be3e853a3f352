#include <gtest/gtest.h>

#include <sstream>

#include "core/entry.h"

namespace kuv {
namespace {

// Records which front end ran; each returns its own status so the exit status can be traced.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::string> console_args;
    // Zero lets the window run; another value is a failed set-up, and becomes the exit status.
    int window_setup_status = 0;

    // The three functions hold a pointer to this recorder, so it must still exist when they are
    // called.
    FrontEnds front_ends() {
        return {[this] {
                    calls.push_back("setup_window");
                    return window_setup_status;
                },
                [this] {
                    calls.push_back("run_window");
                    return 0;
                },
                [this](const std::vector<std::string>& args) {
                    calls.push_back("run_console");
                    console_args = args;
                    // Differs from the window's 0 and from the failed set-up's 1, so a status of 4
                    // can have come from here alone.
                    return 4;
                }};
    }
};

TEST(Entry, ChoosesTheFrontEndByArgumentsAndSystem) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string os;
        std::string printed;
        std::vector<std::string> calls;
        int status;
    };
    const Case cases[] = {
        {"no argument on Windows opens the window",
         {"kuv"},
         "Windows",
         "KUV GUI\n",
         {"setup_window", "run_window"},
         0},
        {"an argument on Windows runs the console",
         {"kuv", "--version"},
         "Windows",
         "launch kuv cli...\n",
         {"run_console"},
         4},
        {"no argument on Linux says why and runs the console",
         {"kuv"},
         "Linux",
         "GUI is only supported on Windows\nlaunch kuv cli...\n",
         {"run_console"},
         4},
        {"an argument on Linux", {"kuv", "--list"}, "Linux", "launch kuv cli...\n", {"run_console"}, 4},
        {"--window on Linux opens the window",
         {"kuv", "--window"},
         "Linux",
         "KUV GUI\n",
         {"setup_window", "run_window"},
         0},
        {"--window with more arguments goes to the console",
         {"kuv", "--window", "-path", "a.xml"},
         "Linux",
         "launch kuv cli...\n",
         {"run_console"},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        std::ostringstream out;
        // A new recorder and stream for each case keep calls and text of one case out of the next.
        EXPECT_EQ(run_entry(c.args, c.os, recorder.front_ends(), out), c.status);
        EXPECT_EQ(out.str(), c.printed);
        EXPECT_EQ(recorder.calls, c.calls);
        // Empty when the window ran, as the console function is what fills it. When the console
        // ran, it must have got the whole list, program name included.
        if (!recorder.console_args.empty()) {
            EXPECT_EQ(recorder.console_args, c.args);
        }
    }
}

TEST(Entry, FailedWindowSetUpEndsBeforeTheWindow) {
    Recorder recorder;
    recorder.window_setup_status = 1;
    std::ostringstream out;
    EXPECT_EQ(run_entry({"kuv"}, "Windows", recorder.front_ends(), out), 1);
    // The "KUV GUI" line belongs to a set-up that succeeded, so a failed one prints nothing here.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"setup_window"});
}

}  // namespace
}  // namespace kuv
