/*
 * Turns a download configuration in XML into the steps a panel's run walks, in two stages. The
 * first copies tags and attributes out of the parsed document into plain strings; a failure there
 * goes to the error sink and gives no configuration. The second, loaded_config, sorts the sections
 * by their tool, builds their steps and lists the image files to count. Bad numbers and missing
 * names met in that stage are kept in Deferred values rather than thrown, so one bad entry does
 * not stop the load.
 */
#include "plans/window_config.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/errors.h"
#include "core/text_forms.h"
#include "plans/decimal.h"
#include "plans/download_plan.h"
#include "plans/xml_file.h"

namespace kuv {
namespace {

AttributeList attributes_of(const pugi::xml_node& element) {
    AttributeList attributes;
    for (const auto& attribute : element.attributes()) {
        attributes.emplace_back(attribute.name(), attribute.value());
    }
    return attributes;
}

// Matches lower case only: "baud" and "baud_rate" count, "Baud" does not.
bool is_baud_like(std::string_view attribute_name) {
    return attribute_name.find("baud") != std::string_view::npos;
}

// Tells two failures apart: text that does not parse leaves `number` empty, while a number that
// does not fit an int leaves only `value` empty. "115200" gives 115200.
int baud_value(const XmlFile& file, const pugi::xml_node& section, const pugi::xml_attribute& attribute) {
    const auto number = DecimalInteger::parse(attribute.value());
    const auto value = number ? number->to_int() : std::nullopt;
    if (!value) {
        throw NumberFormatError(file.where(section) + ": " + attribute.name() + " '" + attribute.value() +
                                "' of <" + section.name() + "> is " +
                                (number ? "out of range" : "not a decimal integer"));
    }
    return *value;
}

WindowConfig read_window_config(const std::string& path) {
    const XmlFile file(path);
    WindowConfig config;
    config.sha256 = file.sha256();
    for (const auto& section : file.root().children()) {
        // Text between the tags is a node as well; without this check it would become a section
        // with an empty tag.
        if (section.type() != pugi::node_element) {
            continue;
        }
        for (const auto& attribute : section.attributes()) {
            if (is_baud_like(attribute.name())) {
                // A later baud-like attribute overwrites an earlier one, yet each is parsed, so an
                // unusable first value fails the read even when a later one is good.
                config.baud_rate = baud_value(file, section, attribute);
            }
        }
        ConfigSection read{section.name(), attributes_of(section), {}};
        for (const auto& entry : section.children()) {
            if (entry.type() == pugi::node_element) {
                read.entries.push_back(ConfigEntry{entry.name(), attributes_of(entry)});
            }
        }
        config.config_data.push_back(std::move(read));
    }
    return config;
}

// The window's reading of a section's entries and numbers: a missing attribute reads as an empty text, a
// missing name or tool fails at its step's turn, a retry count may carry blanks, and a negative one counts 0.

std::string attribute(const AttributeList& attributes, std::string_view name) {
    const std::string* value = find_attribute(attributes, name);
    return value != nullptr ? *value : std::string();
}

// The attribute `name`, or the failure "<tag> has no name" for the step's turn.
Deferred<std::string> required_attribute(const AttributeList& attributes, std::string_view name,
                                         const std::string& tag) {
    // The callable captures the parameters by reference, so it has to run before this function
    // returns.
    return Deferred<std::string>::of([&] {
        const std::string* value = find_attribute(attributes, name);
        if (value == nullptr) {
            throw Error("<" + tag + "> has no " + std::string(name));
        }
        return *value;
    });
}

std::string lower(std::string text) {
    // The parameter is an unsigned char because std::tolower is undefined for most negative
    // values, which non-ASCII bytes are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Removes spaces inside the text too, so "1 0" becomes "10"; tabs and line breaks stay.
std::string without_blanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// A retry count: decimal, empty means 0. A negative count gives no retries.
Deferred<int> cycle_value(const std::string& text) {
    return Deferred<int>::of([&] { return text.empty() ? 0 : std::max(read_cycle(text), 0); });
}

// An entry's own retry count, when it gives a non-empty one.
std::optional<Deferred<int>> entry_cycle(const AttributeList& attributes, bool trim_only) {
    const std::string cycle = attribute(attributes, "cycle");
    // Tested before blanks are removed: a cycle of one space passes, without_blanks makes it
    // empty, and cycle_value then gives a count of 0 instead of no count of its own.
    if (cycle.empty()) {
        return std::nullopt;
    }
    return cycle_value(trim_only ? std::string(trimmed(cycle)) : without_blanks(cycle));
}

Deferred<std::int64_t> hex_value(const std::string& text) {
    return Deferred<std::int64_t>::of([&] { return parse_hex(text); });
}

// An image without a path gets one from its name: "boot" gives "boot.img". A missing name is plain
// empty text for an image but a kept failure for a command, whose kind is then worked out from an
// empty name.
ForceLoadStep force_load_step(const ConfigEntry& entry, bool image) {
    const AttributeList& attributes = entry.attributes;
    if (image) {
        const std::string name = attribute(attributes, "name");
        const std::string id = attribute(attributes, "id");
        const std::string path = attribute(attributes, "path");
        return ImageStep{name,
                         image_kind(name),
                         id,
                         hex_value(id),
                         path.empty() ? name + ".img" : path,
                         entry_cycle(attributes, true)};
    }
    const std::string* name = find_attribute(attributes, "name");
    return CommandStep{required_attribute(attributes, "name", entry.tag),
                       command_kind(name != nullptr ? *name : std::string(), CommandNaming::contains),
                       hex_value(attribute(attributes, "value"))};
}

// The default path comes from the partition here, not from the name: partition "boot" gives
// "boot.img".
FastbootPlanStep fastboot_step(const ConfigEntry& entry, bool image) {
    const AttributeList& attributes = entry.attributes;
    if (image) {
        const std::string partition = attribute(attributes, "partition");
        const std::string path = attribute(attributes, "path");
        return FlashStep{attribute(attributes, "name"), partition, path.empty() ? partition + ".img" : path,
                         entry_cycle(attributes, false)};
    }
    // A name that is there gets trimmed; a failed one is passed on unchanged, so its message still
    // comes at the step's turn.
    const Deferred<std::string> name = required_attribute(attributes, "name", entry.tag);
    return ToolCommandStep{name.has_value() ? Deferred<std::string>(std::string(trimmed(name.value())))
                                            : name};
}

StepSection step_section(const ConfigSection& section) {
    StepSection steps;
    steps.entry_count = section.entries.size();
    steps.cycle = cycle_value(without_blanks(attribute(section.attributes, "cycle")));
    const std::string* tool = find_attribute(section.attributes, "tool");
    // A section without a tool keeps its entry count and retry count but gets no steps, since
    // their type depends on the tool.
    if (tool == nullptr) {
        steps.kind = Deferred<SectionKind>::of(
            [&]() -> SectionKind { throw Error("<" + section.tag + "> has no tool"); });
        return steps;
    }
    // "UART_tool" is lowered to "uart_tool" and gives force_load; an empty tool gives fastboot.
    steps.kind = contains(lower(*tool), "uart") ? SectionKind::force_load : SectionKind::fastboot;
    for (const ConfigEntry& entry : section.entries) {
        // The image test comes first, so a tag that contains both words is an image.
        const bool image = contains(entry.tag, "image");
        if (!image && !contains(entry.tag, "command")) {
            continue;
        }
        if (steps.kind.value() == SectionKind::force_load) {
            steps.force_load_steps.push_back(force_load_step(entry, image));
        } else {
            steps.fastboot_steps.push_back(fastboot_step(entry, image));
        }
    }
    return steps;
}

// Works on the raw entries, whatever their section's tool, and takes a path only as written, so
// the default "boot.img" a step would get is left out. An entry with both id and partition counts
// toward both stages.
std::vector<CountedImage> counted_images(const std::string& folder,
                                         const std::vector<ConfigSection>& sections) {
    std::vector<CountedImage> counted;
    for (const ConfigSection& section : sections) {
        for (const ConfigEntry& entry : section.entries) {
            if (!contains(entry.tag, "image")) {
                continue;
            }
            // Presence decides, not content: an empty id still counts toward force-load.
            const bool force_load = find_attribute(entry.attributes, "id") != nullptr;
            const bool fastboot = find_attribute(entry.attributes, "partition") != nullptr;
            const std::string path = attribute(entry.attributes, "path");
            if ((force_load || fastboot) && !path.empty()) {
                counted.push_back(CountedImage{image_file_path(folder, path), force_load, fastboot});
            }
        }
    }
    return counted;
}

}  // namespace

// The first match wins. The pointer leads into `attributes` and holds only while that list lives
// unchanged.
const std::string* find_attribute(const AttributeList& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

std::optional<WindowConfig> xml_parse_window_config(const std::string& path, const ErrorSink& report_error) {
    try {
        return read_window_config(path);
    } catch (const std::exception& failure) {
        if (report_error) {
            report_error(failure.what());
        }
        return std::nullopt;
    }
}

std::optional<LoadedConfig> load_window_config(const std::string& path, const ErrorSink& report_error) {
    std::optional<WindowConfig> config = xml_parse_window_config(path, report_error);
    if (!config) {
        return std::nullopt;
    }
    return loaded_config(path, config->config_data, config->baud_rate, std::move(config->sha256));
}

LoadedConfig loaded_config(const std::string& path, const std::vector<ConfigSection>& sections, int baud_rate,
                           std::string sha256) {
    LoadedConfig config{path, window_config_folder(path), {}, {}, baud_rate, std::move(sha256)};
    config.sections.reserve(sections.size());
    for (const ConfigSection& section : sections) {
        // Each section gives one StepSection, even without a tool, so the positions match those of
        // the input.
        config.sections.push_back(step_section(section));
    }
    config.counted_images = counted_images(config.folder, sections);
    return config;
}

}  // namespace kuv
