// The firmware list: every line it stores can be found again by its triple.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_file.h"
#include "plans/ffu_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kuv::fuzz::ScratchFile file("ffu_list.txt");
    const std::string& path = file.write(data, size);
    kuv::FfuListParser parser;
    try {
        parser.parse_file(path);
    } catch (const kuv::MissingFieldError&) {
        if (!parser.ffu_list.empty()) {
            std::abort();  // a failed read keeps nothing
        }
        return 0;
    }
    for (const auto& [key, file_name] : parser.ffu_list) {
        const auto& [vendor, model, version] = key;
        if (parser.find_ffu_file(vendor, model, version) != file_name) {
            std::abort();
        }
        if (file_name.find_first_of("\r\n") != std::string::npos) {
            std::abort();  // line ends are never part of a file name
        }
    }
    return 0;
}
