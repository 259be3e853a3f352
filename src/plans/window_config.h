#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv {

// The window's reading of a download configuration: the sections and entries as they are written, tags and
// attributes only. The burn engine interprets them.

// An element's attributes, names and values as written, in document order.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// The value of the attribute `name`, or nullptr when the element has none.
const std::string* find_attribute(const AttributeList& attributes, std::string_view name);

struct ConfigEntry {
    std::string tag;
    AttributeList attributes;

    bool operator==(const ConfigEntry& other) const {
        return tag == other.tag && attributes == other.attributes;
    }
};

// One child of the root (a section) with its own children (the entries) in document order.
struct ConfigSection {
    std::string tag;
    AttributeList attributes;
    std::vector<ConfigEntry> entries;

    bool operator==(const ConfigSection& other) const {
        return tag == other.tag && attributes == other.attributes && entries == other.entries;
    }
};

struct WindowConfig {
    std::vector<ConfigSection> config_data;  // every child of the root, in document order
    int baud_rate = 0;   // the last section attribute whose name contains "baud"; 0 if none
    std::string sha256;  // of the file's bytes as they were read (lower-case hexadecimal)
};

// Receives the text of a failure.
using ErrorSink = std::function<void(const std::string&)>;

// A configuration as a panel's runs use it, read once and never changed afterwards: loading another file
// makes another value, and a run keeps the one it started with.
struct LoadedConfig {
    std::string path;                     // the file, as it was chosen
    std::string folder;                   // the window's folder of `path` (window_config_folder)
    std::vector<ConfigSection> sections;  // every child of the root, in document order
    int baud_rate = 0;                    // the last section attribute whose name contains "baud"; 0 if none
    std::string sha256{};                 // of the file's bytes as they were read (lower-case hexadecimal)
};

// Reads the configuration at `path` (UTF-8). On any failure (no such file, unreadable file, malformed XML, a
// baud-like section attribute that is not a decimal integer or does not fit an int) hands the failure's text,
// which names the file, to `report_error` and returns nothing.
std::optional<WindowConfig> xml_parse_window_config(const std::string& path, const ErrorSink& report_error);
// The same as a loaded configuration of the file at `path`.
std::optional<LoadedConfig> load_window_config(const std::string& path, const ErrorSink& report_error);

}  // namespace kuv
