// The window's configuration reader. It reports every failure through its sink and never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_file.h"
#include "plans/window_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kuv::fuzz::ScratchFile file("window.xml");
    const std::string& path = file.write(data, size);
    bool reported = false;
    const auto config = kuv::xml_parse_window_config(path, [&reported](const std::string& text) {
        if (text.empty()) {
            std::abort();  // a failure always says what went wrong
        }
        reported = true;
    });
    if (config.has_value() == reported) {
        std::abort();  // either a configuration or a failure, never both or neither
    }
    return 0;
}
