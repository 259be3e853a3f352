// The window's configuration reader. It reports every failure through its sink and never throws; reading what
// it read into a run's steps never throws either (a malformed entry keeps its failure for its turn).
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
    if (config) {
        static_cast<void>(kuv::loaded_config(path, config->config_data, config->baud_rate, config->sha256));
    }
    return 0;
}
