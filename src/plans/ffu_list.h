#pragma once

#include <map>
#include <string>
#include <tuple>

#include "core/errors.h"

namespace kuv {

// A firmware list line has fewer than four fields.
class MissingFieldError : public Error {
  public:
    using Error::Error;
};

// The firmware list: which firmware file updates a UFS device of a given vendor, model and firmware version.
// Each line holds vendor, model, version and file name (relative to the list's folder), separated by single
// blanks; two blanks in a row make an empty field, and fields after the fourth are ignored.
class FfuListParser {
  public:
    using Key = std::tuple<std::string, std::string, std::string>;  // vendor, model, version

    FfuListParser() = default;

    // Reads every line of the list at `path` (UTF-8 file name; contents taken byte for byte). Line ends (LF,
    // CRLF or CR) are not part of the file name. A later line with the same triple replaces an earlier one.
    // Fails with IoError (FileNotFoundError when there is no such file) or with MissingFieldError for a line
    // with fewer than four fields, an empty line included; on failure no entry of the file is kept.
    void parse_file(const std::string& path);

    // The file name stored for exactly this triple (every character and letter case counts), or empty.
    std::string find_ffu_file(const std::string& vendor, const std::string& model,
                              const std::string& version) const;

    std::map<Key, std::string> ffu_list;
};

}  // namespace kuv
