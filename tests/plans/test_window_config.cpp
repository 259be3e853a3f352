/*
 * Checks the window configuration in two stages. The first tests read XML data files into
 * sections, entries and attributes kept as text, plus one baud rate taken from the section
 * attributes; failures arrive through a callback and leave the result empty. The last test starts
 * from sections built in code and turns them into typed steps for force-load or fastboot runs,
 * together with the list of images to count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plans/window_config.h"
#include "temp_files.h"

namespace kuv {
namespace {

using test::data_file;

// Holds both outcomes of one read: config is empty after a failure, and errors keeps the reported
// texts in order.
struct Reading {
    std::optional<WindowConfig> config;
    std::vector<std::string> errors;
};

Reading read(const std::string& file) {
    Reading reading;
    reading.config = xml_parse_window_config(
        data_file(file), [&](const std::string& text) { reading.errors.push_back(text); });
    return reading;
}

TEST(WindowConfig, KeepsEverySectionAndEntryAsWritten) {
    const auto reading = read("full.xml");
    // Stops the test here on a failed read, since the lines below dereference the optional.
    ASSERT_TRUE(reading.config);
    EXPECT_TRUE(reading.errors.empty());
    // The rate is a number here, while the same baud also stays as text among the section's
    // attributes in the expected data.
    EXPECT_EQ(reading.config->baud_rate, 115200);
    const std::vector<ConfigSection> expected = {
        {"bootrom",
         {{"tool", "uart"}, {"baud", "115200"}, {"cycle", "3"}},
         {
             {"image",
              {{"name", "ddr_param"}, {"id", "0x2"}, {"path", "images/ddr_param.bin"}, {"cycle", "3"}}},
             {"image", {{"name", "ufs_param"}, {"id", "0x3"}, {"path", "ufs_para.xml"}, {"cycle", "3"}}},
             {"image", {{"name", "loader"}, {"id", "0x4"}, {"path", "images/loader.img"}, {"cycle", "3"}}},
             {"command", {{"name", "auth"}}},
             {"command", {{"name", "misc"}, {"value", "b"}}},
             {"command", {{"name", "delay"}, {"value", "a"}}},
         }},
        {"bootloader",
         {{"tool", "fastboot"}, {"cycle", "1"}},
         {
             {"image",
              {{"name", "boot"}, {"partition", "boot"}, {"path", "images/boot.img"}, {"cycle", "1"}}},
             {"command", {{"name", "reboot"}}},
         }},
    };
    // Vector comparison makes the order of sections and entries count, not just their content.
    EXPECT_EQ(reading.config->config_data, expected);
}

TEST(WindowConfig, TakesTheLastBaudLikeSectionAttributeAndEveryTag) {
    struct Case {
        const char* file;
        int baud_rate;
        std::vector<std::string> section_tags;
        // Tags of the first section's entries only; an empty list means that section has none.
        std::vector<std::string> first_section_entry_tags;
    };
    const Case cases[] = {
        // baudrate on bootloader wins over bootrom's baud; an entry's baud-like attribute is never read
        {"window_baud.xml", 9600, {"bootrom", "bootloader"}, {"image"}},
        // every section is kept, the second bootrom's baud being the last baud-like attribute
        {"two_sections_each.xml", 230400, {"bootrom", "bootloader", "bootrom", "bootloader"}, {"image"}},
        // uart_baud counts; blanks around a baud are allowed; tags are kept whatever their spelling
        {"names_and_tags.xml",
         57600,
         {"bootrom", "bootloader"},
         {"command", "command", "command", "Image", "imageX", "image", "image"}},
        {"no_baud.xml", 0, {"bootrom", "bootloader"}, {"image"}},
        {"tool_capitalised.xml", 115200, {"bootrom", "bootloader"}, {}},
        {"neither.xml", 0, {"settings"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto reading = read(c.file);
        ASSERT_TRUE(reading.config);
        EXPECT_TRUE(reading.errors.empty());
        EXPECT_EQ(reading.config->baud_rate, c.baud_rate);
        std::vector<std::string> tags;
        for (const auto& section : reading.config->config_data) {
            tags.push_back(section.tag);
        }
        EXPECT_EQ(tags, c.section_tags);
        std::vector<std::string> entry_tags;
        // front() needs at least one section, which every file in the table is expected to give.
        for (const auto& entry : reading.config->config_data.front().entries) {
            entry_tags.push_back(entry.tag);
        }
        EXPECT_EQ(entry_tags, c.first_section_entry_tags);
    }
}

TEST(WindowConfig, AttributeValuesStayText) {
    const auto reading = read("names_and_tags.xml");
    ASSERT_TRUE(reading.config);
    const auto& bootrom = reading.config->config_data.at(0);
    ASSERT_NE(find_attribute(bootrom.attributes, "baud"), nullptr);
    // The blanks stay in the attribute even though the baud reader accepts them around a number.
    EXPECT_EQ(*find_attribute(bootrom.attributes, "baud"), " 460800 ");
    // Index 5 is the sixth entry, the first one tagged exactly image in this file. Its backslash
    // must not be turned into a slash.
    EXPECT_EQ(*find_attribute(bootrom.entries.at(5).attributes, "path"), "images\\loader.img");
    // An absent attribute gives a null pointer, so callers have to check before dereferencing, as
    // the ASSERT above does.
    EXPECT_EQ(find_attribute(bootrom.attributes, "cycle"), nullptr);
}

TEST(WindowConfig, ReportsAFailureAndReturnsNothing) {
    // A baud must be a number from end to end: 115200bps is refused despite its leading digits.
    // 99999999999 is all digits but too large, and gets a message of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"does_not_exist.xml", "cannot find file"},
        {"malformed.xml", "Start-end tags mismatch"},
        {"empty.xml", "No document element found"},
        {"duplicate_attribute.xml", "attribute baud given twice"},
        {"bad_baud.xml", "baud '115200bps' of <bootrom> is not a decimal integer"},
        {"huge_baud.xml", "baud '99999999999' of <bootrom> is out of range"},
    };
    for (const auto& [file, cause] : cases) {
        SCOPED_TRACE(file);
        const auto reading = read(file);
        EXPECT_FALSE(reading.config);
        // Exactly one report per failed read; the ASSERT also guards the errors[0] accesses below.
        ASSERT_EQ(reading.errors.size(), 1U);
        EXPECT_NE(reading.errors[0].find(file), std::string::npos) << reading.errors[0];
        EXPECT_NE(reading.errors[0].find(cause), std::string::npos) << reading.errors[0];
    }
}

// A panel's configuration is read into the steps its runs walk: a section's kind by "uart" in its tool in
// any letter case, entries by what their tags contain, command kinds by what their names contain (auth, misc,
// delay in that order), an image without a path named after itself, and only the steps of the section's kind.
TEST(WindowSteps, ReadsEachSectionByTheWindowsRules) {
    const std::vector<ConfigSection> sections = {
        {"bootrom",
         {{"tool", "Uart0"}, {"cycle", " 1 2 "}},
         {{"imageX", {{"name", "boot"}, {"id", "1A"}}},
          {"image", {{"name", "ddr_param"}, {"id", "0x5"}, {"path", "d.bin"}, {"cycle", " 3 "}}},
          {"mycommand", {{"name", "misc_auth"}, {"value", "b"}}},
          {"command", {{"name", "do delay"}, {"value", "10"}}},
          {"command", {{"name", "reset"}}},
          {"note", {{"name", "auth"}}}}},
        {"bootloader",
         {{"tool", "Fastboot"}},
         {{"image", {{"name", "k"}, {"partition", "boot"}, {"cycle", "-1 0"}}},
          {"command", {{"name", "  getvar  all "}}}}},
    };
    // No XML is read here. The path matters because relative image paths are resolved against its
    // folder, /cfg.
    const LoadedConfig config = loaded_config("/cfg/kuv.xml", sections, 0);
    ASSERT_EQ(config.sections.size(), 2U);

    const StepSection& bootrom = config.sections[0];
    EXPECT_EQ(bootrom.kind.value(), SectionKind::force_load);
    // Blanks inside a count are removed too, so \" 1 2 \" becomes 12.
    EXPECT_EQ(bootrom.cycle.value(), 12);
    // Counts every entry as written, so the note entry is included although it yields no step: 6
    // entries, 5 steps.
    EXPECT_EQ(bootrom.entry_count, 6U);
    EXPECT_TRUE(bootrom.fastboot_steps.empty());
    ASSERT_EQ(bootrom.force_load_steps.size(), 5U);
    // std::get throws if the step holds another type, so these lines check the step's type as
    // well. The tag imageX is an image because it contains the word.
    const auto& boot = std::get<ImageStep>(bootrom.force_load_steps[0]);
    EXPECT_EQ(boot.kind, ImageStep::Kind::ordinary);
    // The id is read as hexadecimal even without 0x: 1A is 1 * 16 + 10 = 26.
    EXPECT_EQ(boot.id.value(), 26);
    // Without a path, the name plus .img is used: boot gives boot.img.
    EXPECT_EQ(boot.path, "boot.img");
    // An image without a cycle keeps an empty optional; it does not take over the section's 12.
    EXPECT_FALSE(boot.cycle);
    const auto& ddr = std::get<ImageStep>(bootrom.force_load_steps[1]);
    EXPECT_EQ(ddr.kind, ImageStep::Kind::ddr_param);
    EXPECT_EQ(ddr.path, "d.bin");
    ASSERT_TRUE(ddr.cycle);
    EXPECT_EQ(ddr.cycle->value(), 3);
    // Only the sign of the second member is used: -1 marks a command without a value. The name
    // misc_auth contains both words and becomes auth because that word is looked for first.
    const std::pair<CommandStep::Kind, std::int64_t> commands[] = {
        {CommandStep::Kind::auth, 0xB}, {CommandStep::Kind::delay, 0x10}, {CommandStep::Kind::other, -1}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The two images come first, so the commands start at step 2.
        const auto& command = std::get<CommandStep>(bootrom.force_load_steps[2 + i]);
        EXPECT_EQ(command.kind, commands[i].first);
        EXPECT_EQ(command.value.has_value(), commands[i].second >= 0);
    }

    const StepSection& bootloader = config.sections[1];
    EXPECT_EQ(bootloader.kind.value(), SectionKind::fastboot);
    // A section without a cycle attribute reads as 0.
    EXPECT_EQ(bootloader.cycle.value(), 0);
    ASSERT_EQ(bootloader.fastboot_steps.size(), 2U);
    const auto& flash = std::get<FlashStep>(bootloader.fastboot_steps[0]);
    EXPECT_EQ(flash.path, "boot.img");
    ASSERT_TRUE(flash.cycle);
    // Removing the blank turns \"-1 0\" into -10, which is below zero and so counts as 0. The
    // optional is still set, unlike that of an image with no cycle.
    EXPECT_EQ(flash.cycle->value(), 0) << "blanks go, a negative count counts 0";
    // Only the outer blanks go; the two between the words stay, unlike the blanks in a cycle.
    EXPECT_EQ(std::get<ToolCommandStep>(bootloader.fastboot_steps[1]).text.value(), "getvar  all");

    // The guard counts only images with a path.
    ASSERT_EQ(config.counted_images.size(), 1U);
    // Of the three images only ddr_param has a path, and d.bin joined to the folder of
    // /cfg/kuv.xml gives /cfg/d.bin. The derived names boot.img do not count.
    EXPECT_EQ(config.counted_images[0].path, "/cfg/d.bin");
    // The flags follow the kind of the section that lists the image, here the force-load one.
    EXPECT_TRUE(config.counted_images[0].force_load);
    EXPECT_FALSE(config.counted_images[0].fastboot);
}

}  // namespace
}  // namespace kuv
