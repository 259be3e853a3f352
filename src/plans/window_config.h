#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plans/plan_steps.h"

namespace kuv {

// The window's reading of a download configuration: the sections and entries as they are written, tags and
// attributes only (xml_parse_window_config), and the steps the window's runs walk, read from them once when
// a panel loads the file (LoadedConfig).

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

// What a window section is, by its tool: one that contains "uart" in any letter case is a force-load section,
// any other a fastboot section.
enum class SectionKind { force_load, fastboot };

// A section as a window's run walks it. Only the steps of its kind are read: an entry tagged with "image" in
// it is an image, one tagged with "command" a command, others are left out.
struct StepSection {
    Deferred<int> cycle;                           // the retry count its images start with (no cycle: 0)
    Deferred<SectionKind> kind;                    // fails for a section without a tool
    std::vector<ForceLoadStep> force_load_steps;   // of a force-load section
    std::vector<FastbootPlanStep> fastboot_steps;  // of a fastboot section
    std::size_t entry_count = 0;                   // its child elements, steps or not
};

// An image file the timing guard counts: that of every entry tagged with "image" and with a path, in any
// section, toward the force-load stage when it has an id, toward the fastboot stage when it has a partition.
struct CountedImage {
    std::string path;  // joined to the configuration's folder
    bool force_load = false;
    bool fastboot = false;
};

// A configuration as a panel's runs use it, read once and never changed afterwards: loading another file
// makes another value, and a run keeps the one it started with.
struct LoadedConfig {
    std::string path;                          // the file, as it was chosen
    std::string folder;                        // the window's folder of `path` (window_config_folder)
    std::vector<StepSection> sections;         // every child of the root, in document order
    std::vector<CountedImage> counted_images;  // in document order
    int baud_rate = 0;     // the last section attribute whose name contains "baud"; 0 if none
    std::string sha256{};  // of the file's bytes as they were read (lower-case hexadecimal)
};

// The configuration at `path` with these sections as the window's runs use it. Never fails: a malformed
// entry keeps its failure for its turn in a run.
LoadedConfig loaded_config(const std::string& path, const std::vector<ConfigSection>& sections, int baud_rate,
                           std::string sha256 = {});

// Reads the configuration at `path` (UTF-8). On any failure (no such file, unreadable file, malformed XML, a
// baud-like section attribute that is not a decimal integer or does not fit an int) hands the failure's text,
// which names the file, to `report_error` and returns nothing.
std::optional<WindowConfig> xml_parse_window_config(const std::string& path, const ErrorSink& report_error);
// The same as a loaded configuration of the file at `path`.
std::optional<LoadedConfig> load_window_config(const std::string& path, const ErrorSink& report_error);

}  // namespace kuv
