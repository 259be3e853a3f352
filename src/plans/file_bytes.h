#pragma once

#include <string>
#include <string_view>

namespace kuv {

// The whole content of the file at `path` (UTF-8 file name), byte for byte. `what` names the file in failures
// ("firmware list", "file"). Fails with FileNotFoundError when nothing is at `path`, IoError when it cannot
// be read.
std::string read_file_bytes(const std::string& path, std::string_view what);

}  // namespace kuv
