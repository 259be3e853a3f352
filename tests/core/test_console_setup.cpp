// What the program changes on a Windows console and sets back, decided against a stand-in console.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/console_setup.h"

namespace kuv {
namespace {

using CodePage = ConsoleApi::CodePage;
using Stream = ConsoleApi::Stream;

constexpr unsigned kChineseCodePage = 936;
constexpr std::uint32_t kUserMode = 0x0003;  // processed output, wrap at the line end
// A new console's input: processed, line, echo, mouse, insert, QuickEdit, extended flags, auto position.
constexpr std::uint32_t kUserInputMode = 0x01F7;
constexpr std::uint32_t kInputModeWithoutQuickEdit = 0x01B7;

// A console with settable answers; it records every change.
class StandInConsole : public ConsoleApi {
  public:
    unsigned code_page(CodePage which) override { return code_pages[which]; }
    bool set_code_page(CodePage which, unsigned page) override {
        changes.push_back(std::string(which == CodePage::input ? "input" : "output") + " code page " +
                          std::to_string(page));
        code_pages[which] = page;
        return true;
    }
    std::optional<std::uint32_t> mode(Stream stream) override { return modes[stream]; }
    bool set_mode(Stream stream, std::uint32_t value) override {
        if (stream == Stream::input) {
            if (!input_settable) {
                return false;
            }
            changes.push_back("input mode " + std::to_string(value));
            modes[stream] = value;
            return true;
        }
        if ((value & kVirtualTerminalMode) != 0 && !has_sequences) {
            return false;
        }
        changes.push_back(std::string(stream == Stream::output ? "output" : "error") + " mode " +
                          std::to_string(value));
        // Both output streams on one console share its screen buffer's mode.
        for (auto& [other, mode] : modes) {
            if (other != Stream::input && mode) {
                mode = value;
            }
        }
        return true;
    }

    std::map<CodePage, unsigned> code_pages{{CodePage::input, kChineseCodePage},
                                            {CodePage::output, kChineseCodePage}};
    std::map<Stream, std::optional<std::uint32_t>> modes{
        {Stream::input, kUserInputMode}, {Stream::output, kUserMode}, {Stream::error, kUserMode}};
    bool has_sequences = true;
    bool input_settable = true;
    std::vector<std::string> changes;
};

TEST(ConsoleSetup, SetsUtf8EscapeSequencesAndNoQuickEditAndSetsBackOnlyWhatItChanged) {
    struct Case {
        const char* name;
        std::function<void(StandInConsole&)> prepare;
        std::vector<std::string> applied;
        bool output_clears;
        bool error_clears;
        std::vector<std::string> restored;
    };
    const Case cases[] = {
        // QuickEdit goes with the extended-flags bit that makes the console take the change.
        {"a console of the user's: everything set up, everything set back",
         [](StandInConsole&) {},
         {"output code page 65001", "input code page 65001", "output mode 7", "input mode 439"},
         true,
         true,
         {"output code page 936", "input code page 936", "output mode 3", "input mode 503"}},
        // Before Windows 10 1511: no escape sequences, so the progress line blanks its tail itself.
        {"a console without escape sequences",
         [](StandInConsole& console) { console.has_sequences = false; },
         {"output code page 65001", "input code page 65001", "input mode 439"},
         false,
         false,
         {"output code page 936", "input code page 936", "input mode 503"}},
        {"output to a file: the error stream's console gets the sequences",
         [](StandInConsole& console) { console.modes[Stream::output] = std::nullopt; },
         {"output code page 65001", "input code page 65001", "error mode 7", "input mode 439"},
         false,
         true,
         {"output code page 936", "input code page 936", "error mode 3", "input mode 503"}},
        {"QuickEdit off already: the input stays as it is",
         [](StandInConsole& console) { console.modes[Stream::input] = kInputModeWithoutQuickEdit; },
         {"output code page 65001", "input code page 65001", "output mode 7"},
         true,
         true,
         {"output code page 936", "input code page 936", "output mode 3"}},
        {"an input mode the console refuses: nothing to set back there",
         [](StandInConsole& console) { console.input_settable = false; },
         {"output code page 65001", "input code page 65001", "output mode 7"},
         true,
         true,
         {"output code page 936", "input code page 936", "output mode 3"}},
        {"no console at all: nothing to change",
         [](StandInConsole& console) {
             console.code_pages = {{CodePage::input, 0}, {CodePage::output, 0}};
             console.modes = {{Stream::input, std::nullopt},
                              {Stream::output, std::nullopt},
                              {Stream::error, std::nullopt}};
         },
         {},
         false,
         false,
         {}},
        {"a console set up already by the user",
         [](StandInConsole& console) {
             console.code_pages = {{CodePage::input, kUtf8CodePage}, {CodePage::output, kUtf8CodePage}};
             console.modes = {{Stream::input, kInputModeWithoutQuickEdit},
                              {Stream::output, kUserMode | kVirtualTerminalMode},
                              {Stream::error, kUserMode | kVirtualTerminalMode}};
         },
         {},
         true,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInConsole console;
        c.prepare(console);
        ConsoleSetup setup(console);
        setup.apply();
        EXPECT_EQ(console.changes, c.applied);
        EXPECT_EQ(setup.clears_line(Stream::output), c.output_clears);
        EXPECT_EQ(setup.clears_line(Stream::error), c.error_clears);
        console.changes.clear();
        setup.restore();
        EXPECT_EQ(console.changes, c.restored);
        // Every way out restores: the second one finds nothing left to do.
        console.changes.clear();
        setup.restore();
        EXPECT_TRUE(console.changes.empty());
    }
}

// Ctrl+C, Ctrl+Break or closing the console takes the program's own stop path (the window's close, the
// console's abort) in place of the C runtime's, which ends the process at once on the last two. On a close
// the system ends the process as soon as the handler returns, so the handler holds it until the stop path has
// ended it. Log-off and shutdown never reach a process with user32 loaded: left to the system.
TEST(ConsoleEvents, TakeTheStopPathAndHoldTheProcessOnlyWhereTheSystemWouldEndIt) {
    struct Case {
        ConsoleEvent event;
        bool stop;
        bool hold;
    };
    for (const Case& c :
         {Case{ConsoleEvent::interrupt, true, false}, Case{ConsoleEvent::break_key, true, false},
          Case{ConsoleEvent::close, true, true}, Case{ConsoleEvent::logoff, false, false},
          Case{ConsoleEvent::shutdown, false, false}}) {
        SCOPED_TRACE(static_cast<int>(c.event));
        const ConsoleEventAction action = console_event_action(c.event);
        EXPECT_EQ(action.stop, c.stop);
        EXPECT_EQ(action.hold, c.hold);
    }
}

}  // namespace
}  // namespace kuv
