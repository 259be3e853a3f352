/*
 * Turns a download configuration in XML into a DownloadPlan, using one PlanReader per call of
 * read_download_plan. The reader is built on the file, then read() goes through bootrom and
 * bootloader in that order and appends their entries to the plan it holds. A missing section sets
 * a skip flag and reading goes on, while a missing attribute, a bad baud or another tool throws,
 * so the caller gets no partial plan. Of the attributes only baud becomes a number here.
 */
#include "plans/download_plan.h"

#include <pugixml.hpp>

#include <cstring>
#include <tuple>

#include "core/platform.h"
#include "plans/decimal.h"
#include "plans/xml_file.h"

namespace kuv {
namespace {

// The type is tested as well because processing instructions have names too: one named image would
// otherwise pass for an image entry.
bool is_tag(const pugi::xml_node& node, const char* tag) {
    return node.type() == pugi::node_element && std::strcmp(node.name(), tag) == 0;
}

PlanEntry new_entry(CmdType type, std::string name) {
    PlanEntry entry;
    entry.cmd_type = type;
    entry.name = std::move(name);
    return entry;
}

class PlanReader {
  public:
    PlanReader(const std::string& xml_path, const LineSink& print) : file_(xml_path), print_(print) {}

    DownloadPlan read() {
        const auto root = file_.root();
        plan_.sha256 = file_.sha256();
        read_bootrom(root.child("bootrom"));
        read_bootloader(root.child("bootloader"));
        // plan_ is a member, so it is moved out explicitly to avoid a copy. The reader has given
        // its plan away after that: call read() once.
        return std::move(plan_);
    }

  private:
    void read_bootrom(const pugi::xml_node& bootrom) {
        if (!bootrom) {
            say("No serial download in xml, skip serial config");
            // baud keeps its default 0. A bootrom that is present but has no entries leaves this
            // flag false and the serial list empty.
            plan_.serial_skip = true;
            return;
        }
        plan_.baud = baud_of(bootrom);
        for (const auto& child : bootrom.children()) {
            if (is_tag(child, "image")) {
                auto entry = new_entry(CmdType::image, required(child, "name"));
                entry.id = required(child, "id");
                entry.path = platform::platform_process_file_path(required(child, "path"));
                entry.cycle = required(child, "cycle");
                plan_.dl_cmds.serial.push_back(std::move(entry));
            } else if (is_tag(child, "command")) {
                auto entry = new_entry(CmdType::command, required(child, "name"));
                // Other commands may omit value, and one they do give is not stored. The match is
                // exact, so misc2 counts as another command.
                if (entry.name == "misc" || entry.name == "delay") {
                    entry.value = required(child, "value");
                }
                plan_.dl_cmds.serial.push_back(std::move(entry));
            }
        }
    }

    void read_bootloader(const pugi::xml_node& bootloader) {
        if (!bootloader) {
            say("No fastboot in config");
            plan_.fastboot_skip = true;
            return;
        }
        const auto tool = required(bootloader, "tool");
        if (tool != "fastboot") {
            say(tool + " not supported");
            throw InvalidConfigError(
                "", file_.where(bootloader) + ": bootloader tool " + tool + " is not supported");
        }
        for (const auto& child : bootloader.children()) {
            if (is_tag(child, "image")) {
                auto entry = new_entry(CmdType::image, required(child, "name"));
                entry.partition = required(child, "partition");
                entry.path = platform::platform_process_file_path(required(child, "path"));
                entry.cycle = required(child, "cycle");
                plan_.dl_cmds.fastboot.push_back(std::move(entry));
            } else if (is_tag(child, "command")) {
                plan_.dl_cmds.fastboot.push_back(new_entry(CmdType::command, required(child, "name")));
            }
        }
    }

    int baud_of(const pugi::xml_node& bootrom) const {
        const auto baud = bootrom.attribute("baud");
        if (!baud) {
            say("error: attribute baud not set in xml");
            throw InvalidConfigError("", file_.where(bootrom) + ": bootrom has no attribute baud");
        }
        // From here on nothing has been printed, so the reason travels in what(), unlike the
        // missing attribute above. parse rejects the text itself, to_int a number that an int
        // cannot hold.
        const std::string text = baud.value();
        const auto number = DecimalInteger::parse(text);
        if (!number) {
            const auto line = "baud '" + text + "' in xml is not a decimal integer";
            throw InvalidConfigError(line, file_.where(bootrom) + ": " + line);
        }
        const auto value = number->to_int();
        if (!value) {
            const auto line = "baud '" + text + "' in xml is out of range";
            throw InvalidConfigError(line, file_.where(bootrom) + ": " + line);
        }
        return *value;
    }

    // Only absence throws: an attribute that is present but empty comes back as empty text. The
    // message names the parent section unless the element sits directly under the root, as
    // bootloader does when its tool is missing.
    std::string required(const pugi::xml_node& element, const char* attribute_name) const {
        const auto attribute = element.attribute(attribute_name);
        if (!attribute) {
            const auto parent = element.parent();
            const auto owner =
                parent == file_.root() ? std::string() : " in <" + std::string(parent.name()) + ">";
            throw MissingAttributeError(file_.where(element) + ": <" + element.name() + ">" + owner +
                                        " has no attribute " + attribute_name);
        }
        return attribute.value();
    }

    void say(const std::string& line) const {
        if (print_) {
            print_(line);
        }
    }

    XmlFile file_;
    // A reference, so the sink has to outlive the reader.
    const LineSink& print_;
    DownloadPlan plan_;
};

}  // namespace

std::string_view cmd_type_name(CmdType type) {
    return type == CmdType::image ? "image" : "command";
}

bool PlanEntry::operator==(const PlanEntry& other) const {
    // A new field of PlanEntry has to join both lists at the same position. An absent optional
    // differs from one holding empty text.
    return std::tie(cmd_type, name, id, partition, path, cycle, value) ==
           std::tie(other.cmd_type, other.name, other.id, other.partition, other.path, other.cycle,
                    other.value);
}

DownloadPlan read_download_plan(const std::string& xml_path, const LineSink& print) {
    return PlanReader(xml_path, print).read();
}

}  // namespace kuv
