/*
 * Reads a whole file into a string, sorting failures into a missing file and an unreadable one.
 * The path is examined first and opened afterwards, so a file that vanishes in between is reported
 * as one that cannot be opened.
 */
#include "plans/file_bytes.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "core/platform.h"

namespace kuv {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string read_file_bytes(const std::string& path, std::string_view what) {
    namespace fs = std::filesystem;
    const auto named = std::string(what) + " " + path;
    const fs::path file = fs::u8path(path);
    std::error_code error;
    const auto status = fs::status(file, error);
    // Other status failures go on to the open below, which decides.
    if (status.type() == fs::file_type::not_found) {
        throw FileNotFoundError("cannot find " + named);
    }
    if (fs::is_directory(status)) {
        throw IoError("cannot read " + named + ": it is a folder");
    }
    // Opened as every file of ours is, not inheritable: a fastboot tool that another slot starts meanwhile
    // must not keep the image open.
    const std::unique_ptr<std::FILE, FileCloser> in(platform::open_file(file, "rb"));
    if (!in) {
        throw IoError("cannot open " + named);
    }
    std::string bytes;
    std::array<char, 65536> chunk{};
    std::size_t got = 0;
    // A short count means end of file or an error, and ferror tells them apart. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    do {
        got = std::fread(chunk.data(), 1, chunk.size(), in.get());
        bytes.append(chunk.data(), got);
    } while (got == chunk.size());
    if (std::ferror(in.get()) != 0) {
        throw IoError("cannot read " + named);
    }
    return bytes;
}

}  // namespace kuv
