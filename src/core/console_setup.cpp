/*
 * Sets up the console's code pages and modes, undoes that on request, and maps console events to
 * actions. Each helper reads the present value and saves it only after its own change succeeded,
 * so a filled entry in saved_ marks a change that restore() must undo. The public methods take the
 * mutex and the helpers rely on it being held.
 */
#include "core/console_setup.h"

namespace kuv {

void ConsoleSetup::apply() {
    const std::lock_guard<std::mutex> guard(mutex_);
    apply_code_page(ConsoleApi::CodePage::output, saved_.output_code_page);
    apply_code_page(ConsoleApi::CodePage::input, saved_.input_code_page);
    apply_mode(ConsoleApi::Stream::output, saved_.output_mode, output_sequences_);
    // When both streams show the same screen buffer, the call above has already turned the bit on;
    // this one then saves nothing, and the user's mode is kept under output alone.
    apply_mode(ConsoleApi::Stream::error, saved_.error_mode, error_sequences_);
    apply_input_mode();
}

void ConsoleSetup::apply_input_mode() {
    const std::optional<std::uint32_t> before = api_.mode(ConsoleApi::Stream::input);
    if (!before || saved_.input_mode || (*before & kQuickEditMode) == 0) {
        return;
    }
    // For example, 0xC7 becomes 0x87 and 0xC7 is saved; the other input flags stay as they were.
    if (api_.set_mode(ConsoleApi::Stream::input, (*before & ~kQuickEditMode) | kExtendedFlags)) {
        saved_.input_mode = *before;
    }
}

void ConsoleSetup::apply_code_page(ConsoleApi::CodePage which, std::optional<unsigned>& saved) {
    const unsigned before = api_.code_page(which);
    if (before == 0 || saved) {
        return;  // no console, or set up already (the first saving is the user's own)
    }
    // A console on 850 saves 850; one already on 65001 saves nothing, so restore() leaves it
    // alone.
    if (before != kUtf8CodePage && api_.set_code_page(which, kUtf8CodePage)) {
        saved = before;
    }
}

void ConsoleSetup::apply_mode(ConsoleApi::Stream stream, std::optional<std::uint32_t>& saved,
                              bool& sequences) {
    const std::optional<std::uint32_t> before = api_.mode(stream);
    if (!before || saved) {
        return;
    }
    // Already on: the sequences can be used, but there is nothing to set back.
    if ((*before & kVirtualTerminalMode) != 0) {
        sequences = true;
        return;
    }
    if (api_.set_mode(stream, *before | kVirtualTerminalMode)) {
        saved = *before;
        sequences = true;
    }
}

void ConsoleSetup::restore() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (saved_.output_code_page) {
        api_.set_code_page(ConsoleApi::CodePage::output, *saved_.output_code_page);
    }
    if (saved_.input_code_page) {
        api_.set_code_page(ConsoleApi::CodePage::input, *saved_.input_code_page);
    }
    if (saved_.output_mode) {
        api_.set_mode(ConsoleApi::Stream::output, *saved_.output_mode);
    }
    if (saved_.error_mode) {
        api_.set_mode(ConsoleApi::Stream::error, *saved_.error_mode);
    }
    if (saved_.input_mode) {
        api_.set_mode(ConsoleApi::Stream::input, *saved_.input_mode);
    }
    // Emptying the entries makes a second restore() do nothing and lets a later apply() save
    // afresh.
    saved_ = Saved();
    output_sequences_ = false;
    error_sequences_ = false;
}

bool ConsoleSetup::clears_line(ConsoleApi::Stream stream) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return stream == ConsoleApi::Stream::output ? output_sequences_ : error_sequences_;
}

ConsoleEventAction console_event_action(ConsoleEvent event) {
    switch (event) {
        case ConsoleEvent::interrupt:
        case ConsoleEvent::break_key:
            return {true, false};
        case ConsoleEvent::close:
            return {true, true};
        case ConsoleEvent::logoff:
        case ConsoleEvent::shutdown:
            // Never sent to a process that has user32 loaded, as kuv.exe has (Qt loads it): the window
            // learns of a session end from its own messages (Qt's session management), and the console has
            // nothing to add to the system's default.
            return {false, false};
    }
    // Reached only by a value outside the enumerators; neither stops nor holds.
    return {};
}

}  // namespace kuv
