#include "plans/window_config.h"

#include <pugixml.hpp>

#include <exception>

#include "core/errors.h"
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

bool is_baud_like(std::string_view attribute_name) {
    return attribute_name.find("baud") != std::string_view::npos;
}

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
        if (section.type() != pugi::node_element) {
            continue;
        }
        for (const auto& attribute : section.attributes()) {
            if (is_baud_like(attribute.name())) {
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

}  // namespace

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
    return LoadedConfig{path, window_config_folder(path), std::move(config->config_data), config->baud_rate,
                        std::move(config->sha256)};
}

}  // namespace kuv
