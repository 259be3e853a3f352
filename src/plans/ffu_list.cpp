/*
 * Loads firmware lists into a map from vendor, model and version to a file name, and looks names
 * up in it. parse_file cuts the bytes into lines and the lines into fields, gathers the whole file
 * in a local map and merges that into ffu_list last. Lists parsed one after another add up, the
 * later file winning for a triple both contain.
 */
#include "plans/ffu_list.h"

#include <string_view>
#include <vector>

#include "plans/file_bytes.h"

namespace kuv {
namespace {

// The lines of a text, each without its end: LF, CRLF and a lone CR all end a line. A final line end does not
// start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which has to outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        // Taking CR and LF as two ends would yield an empty line between them, which parse_file
        // rejects. For "a\r\nb" end is 1 and three characters go.
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
    return lines;
}

std::vector<std::string> split_at_blanks(std::string_view line) {
    std::vector<std::string> pieces;
    for (;;) {
        const auto blank = line.find(' ');
        // Without a blank left, substr takes the whole rest. An empty line therefore gives one
        // empty piece, not none.
        pieces.emplace_back(line.substr(0, blank));
        if (blank == std::string_view::npos) {
            return pieces;
        }
        line.remove_prefix(blank + 1);
    }
}

}  // namespace

void FfuListParser::parse_file(const std::string& path) {
    const auto text = read_file_bytes(path, "firmware list");
    std::map<Key, std::string> entries;
    std::size_t line_number = 0;
    for (const auto line : split_lines(text)) {
        ++line_number;
        auto pieces = split_at_blanks(line);
        if (pieces.size() < 4) {
            throw MissingFieldError(
                path + " line " + std::to_string(line_number) +
                ": expected vendor, model, version and file name separated by blanks, found " +
                std::to_string(pieces.size()) + (pieces.size() == 1 ? " field" : " fields"));
        }
        entries[Key{std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2])}] = std::move(pieces[3]);
    }
    // Reached only when every line was well formed.
    for (auto& [key, file_name] : entries) {
        ffu_list[key] = std::move(file_name);
    }
}

std::string FfuListParser::find_ffu_file(const std::string& vendor, const std::string& model,
                                         const std::string& version) const {
    const auto found = ffu_list.find(Key{vendor, model, version});
    return found == ffu_list.end() ? std::string() : found->second;
}

}  // namespace kuv
