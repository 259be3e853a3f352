#include "plans/file_bytes.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/errors.h"

namespace kuv {

std::string read_file_bytes(const std::string& path, std::string_view what) {
    namespace fs = std::filesystem;
    const auto named = std::string(what) + " " + path;
    const fs::path file = fs::u8path(path);
    std::error_code error;
    const auto status = fs::status(file, error);
    if (status.type() == fs::file_type::not_found) {
        throw FileNotFoundError("cannot find " + named);
    }
    if (fs::is_directory(status)) {
        throw IoError("cannot read " + named + ": it is a folder");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw IoError("cannot open " + named);
    }
    std::string bytes;
    std::array<char, 65536> chunk{};
    do {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    } while (in);
    if (in.bad()) {
        throw IoError("cannot read " + named);
    }
    return bytes;
}

}  // namespace kuv
