#pragma once

// The decisions behind the program's use of the Windows console, kept apart from the system calls so that
// they run anywhere: what is changed at the start and set back at every way out, and what a console event
// does to the window. platform_win.cpp feeds them the real console.

#include <cstdint>
#include <mutex>
#include <optional>

namespace kuv {

// The console as the program sees it (Windows: GetConsoleCP and its kin).
class ConsoleApi {
  public:
    enum class CodePage { input, output };
    // The console's input (whatever the standard input is) and the two output streams.
    enum class Stream { input, output, error };

    virtual ~ConsoleApi() = default;
    // 0 when the process has no console.
    virtual unsigned code_page(CodePage which) = 0;
    virtual bool set_code_page(CodePage which, unsigned code_page) = 0;
    // The stream's console mode; nothing when the stream is not a console (redirected to a file or pipe).
    virtual std::optional<std::uint32_t> mode(Stream stream) = 0;
    virtual bool set_mode(Stream stream, std::uint32_t mode) = 0;
};

inline constexpr unsigned kUtf8CodePage = 65001;  // CP_UTF8
// ENABLE_VIRTUAL_TERMINAL_PROCESSING: the console acts on escape sequences such as ESC [ K instead of
// printing them ("←[K"). Consoles before Windows 10 1511 refuse it.
inline constexpr std::uint32_t kVirtualTerminalMode = 0x0004;
// ENABLE_QUICK_EDIT_MODE of the console's input: a click in the console starts a selection, and every write
// to the console then blocks until the selection ends (Esc, Enter). A station that prints from its workers
// must not have it. Changing it takes ENABLE_EXTENDED_FLAGS in the same call.
inline constexpr std::uint32_t kQuickEditMode = 0x0040;
inline constexpr std::uint32_t kExtendedFlags = 0x0080;

// The console set up for the program's output: both code pages UTF-8, escape sequences on for each output
// stream that is a console, QuickEdit off on its input, so that a click in the console cannot hold every
// thread that prints. restore() sets back exactly what apply() changed, once, from any thread: the user's
// console window must not stay in UTF-8 or without QuickEdit after the program has ended.
class ConsoleSetup {
  public:
    explicit ConsoleSetup(ConsoleApi& api) : api_(api) {}
    ConsoleSetup(const ConsoleSetup&) = delete;
    ConsoleSetup& operator=(const ConsoleSetup&) = delete;

    void apply();
    void restore();
    // Whether ESC [ K clears to the end of the line on the stream (its escape sequences are on).
    bool clears_line(ConsoleApi::Stream stream) const;

  private:
    struct Saved {
        std::optional<unsigned> input_code_page;
        std::optional<unsigned> output_code_page;
        std::optional<std::uint32_t> output_mode;
        std::optional<std::uint32_t> error_mode;
        std::optional<std::uint32_t> input_mode;
    };
    void apply_code_page(ConsoleApi::CodePage which, std::optional<unsigned>& saved);
    void apply_mode(ConsoleApi::Stream stream, std::optional<std::uint32_t>& saved, bool& sequences);
    void apply_input_mode();

    ConsoleApi& api_;
    mutable std::mutex mutex_;
    Saved saved_;                    // guarded by mutex_
    bool output_sequences_ = false;  // guarded by mutex_
    bool error_sequences_ = false;   // guarded by mutex_
};

// The console events of a Windows console (SetConsoleCtrlHandler).
enum class ConsoleEvent { interrupt, break_key, close, logoff, shutdown };

// What the program does with a console event, in either front end.
struct ConsoleEventAction {
    // Take the program's own stop path (the window's close, the console's Ctrl+C): the event is handled.
    bool stop = false;
    // Keep the event's thread waiting: the system ends the process as soon as the handler of a close event
    // returns (and about 5 s after the event whatever it does), before the stop path could end the downloads.
    bool hold = false;
};
ConsoleEventAction console_event_action(ConsoleEvent event);

}  // namespace kuv
