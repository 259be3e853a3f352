/*
 * Runs read_download_plan on configuration files from the test data folder and compares the plan,
 * the lines passed to its callback and, for bad input, the exception with table rows. The helpers
 * build the expected entries, and read() collects plan and lines in one Reading. The last tests
 * cover the path rules: slashes, the folder of a configuration, and how an entry's path is joined
 * to it. PrintTo stands in kuv itself, outside the unnamed namespace, so that GoogleTest finds it
 * by argument-dependent lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/platform.h"
#include "plans/download_plan.h"
#include "temp_files.h"

namespace kuv {

// Readable failure output for plan comparisons.
void PrintTo(const PlanEntry& entry, std::ostream* out) {
    *out << "{" << cmd_type_name(entry.cmd_type) << " name=" << entry.name;
    // An unset field prints nothing, while a field set to an empty string still prints its label,
    // so a failure shows which of the two it was.
    const auto field = [out](const char* label, const std::optional<std::string>& value) {
        if (value) {
            *out << " " << label << "=" << *value;
        }
    };
    field("id", entry.id);
    field("partition", entry.partition);
    field("path", entry.path);
    field("cycle", entry.cycle);
    field("value", entry.value);
    *out << "}";
}

namespace {

using test::data_file;

// Expected image entry of the serial list: partition and value stay unset.
PlanEntry image(const char* name, const char* id, const char* path, const char* cycle) {
    PlanEntry entry;
    entry.cmd_type = CmdType::image;
    entry.name = name;
    entry.id = id;
    entry.path = path;
    entry.cycle = cycle;
    return entry;
}

// The fastboot counterpart carries a partition and leaves id unset.
PlanEntry fastboot_image(const char* name, const char* partition, const char* path, const char* cycle) {
    PlanEntry entry;
    entry.cmd_type = CmdType::image;
    entry.name = name;
    entry.partition = partition;
    entry.path = path;
    entry.cycle = cycle;
    return entry;
}

// cmd_type is not assigned, so an expected command carries the default type of PlanEntry. Without
// a second argument value stays unset, which differs from an empty value.
PlanEntry command(const char* name, std::optional<std::string> value = std::nullopt) {
    PlanEntry entry;
    entry.name = name;
    entry.value = std::move(value);
    return entry;
}

struct Reading {
    DownloadPlan plan;
    std::vector<std::string> printed;
};

// The callback appends to the local reading while the file is being read, so printed keeps the
// lines in the order they came. An exception passes through to the calling test and fails it.
Reading read(const std::string& file) {
    Reading reading;
    reading.plan = read_download_plan(data_file(file),
                                      [&](const std::string& line) { reading.printed.push_back(line); });
    return reading;
}

// Paths below are in the Linux form: these tests run the Linux branch of the path rule.
TEST(ReadDownloadPlan, ReadsTheSectionsIntoPlanFlagsAndBaud) {
    struct Case {
        const char* file;
        int baud;
        bool serial_skip;
        bool fastboot_skip;
        std::vector<PlanEntry> serial;
        std::vector<PlanEntry> fastboot;
        std::vector<std::string> printed;
    };
    // The lists are vectors, so the order and number of entries count as well as their fields. A
    // missing serial part goes with baud 0 and serial_skip. An empty serial list alone does not:
    // no_bootloader.xml expects no entries, yet baud 921600 and serial_skip false. With both parts
    // missing, the serial line comes before the fastboot line.
    const Case cases[] = {
        {"full.xml",
         115200,
         false,
         false,
         {image("ddr_param", "0x2", "images/ddr_param.bin", "3"),
          image("ufs_param", "0x3", "ufs_para.xml", "3"), image("loader", "0x4", "images/loader.img", "3"),
          command("auth"), command("misc", "b"), command("delay", "a")},
         {fastboot_image("boot", "boot", "images/boot.img", "1"), command("reboot")},
         {}},
        {"no_bootrom.xml",
         0,
         true,
         false,
         {},
         {fastboot_image("boot", "boot", "images/boot.img", "1")},
         {"No serial download in xml, skip serial config"}},
        {"no_bootloader.xml", 921600, false, true, {}, {}, {"No fastboot in config"}},
        {"neither.xml",
         0,
         true,
         true,
         {},
         {},
         {"No serial download in xml, skip serial config", "No fastboot in config"}},
        // Exact tags and names only: Image and imageX are skipped, MISC needs no value, auth keeps none,
        // reset is kept for the serial phase to skip; backslashes become slashes in both sections; blanks in
        // the baud and in a fastboot command are kept as written (the command's are the fastboot phase's
        // business).
        {"names_and_tags.xml",
         460800,
         false,
         false,
         {command("auth"), command("reset"), command("MISC"), image("loader", "4", "images/loader.img", "2"),
          image("abs", "5", "/opt/images/abs.img", "1")},
         {fastboot_image("boot", "boot_a", "images/sub/boot.img", "1"), command(" erase  userdata ")},
         {}},
        // The first bootrom and the first bootloader only; the second bootloader's unsupported tool is never
        // seen.
        {"two_sections_each.xml",
         115200,
         false,
         false,
         {image("first", "1", "first.img", "1")},
         {command("reboot")},
         {}},
        {"window_baud.xml",
         115200,
         false,
         false,
         {image("loader", "4", "loader.img", "1")},
         {command("reboot")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto reading = read(c.file);
        // EXPECT rather than ASSERT lets one run show every difference of a row and go on to the
        // next file.
        EXPECT_EQ(reading.plan.baud, c.baud);
        EXPECT_EQ(reading.plan.serial_skip, c.serial_skip);
        EXPECT_EQ(reading.plan.fastboot_skip, c.fastboot_skip);
        EXPECT_EQ(reading.plan.dl_cmds.serial, c.serial);
        EXPECT_EQ(reading.plan.dl_cmds.fastboot, c.fastboot);
        EXPECT_EQ(reading.printed, c.printed);
    }
}

// Stands for the caught exception type, so that a table row can name it and a failure can print
// it.
enum class Kind { file_not_found, xml_syntax, missing_attribute, invalid_config, other };

// The names are indexed by the enumerator's value, so they must keep the order of Kind. An
// enumerator added without its name would read past the end of the array.
std::ostream& operator<<(std::ostream& out, Kind kind) {
    const char* names[] = {"file not found", "xml syntax", "missing attribute", "invalid config", "other"};
    return out << names[static_cast<int>(kind)];
}

TEST(ReadDownloadPlan, EndsWithTheFailureKindTheSessionReports) {
    struct Case {
        const char* file;
        Kind kind;
        std::vector<std::string> printed;
        std::string what_ends_with;  // for InvalidConfigError: the whole session line
    };
    // A message travels by one of two ways. For no_baud.xml it goes through the callback and
    // what() is empty; for bad_baud.xml nothing is printed and what() holds it. Lines printed
    // before a failure stay: bootloader_without_tool.xml still expects the serial skip line ahead
    // of the exception.
    const Case cases[] = {
        {"does_not_exist.xml", Kind::file_not_found, {}, "does_not_exist.xml"},
        {"malformed.xml", Kind::xml_syntax, {}, "malformed.xml line 4: Start-end tags mismatch"},
        {"duplicate_attribute.xml", Kind::xml_syntax, {}, "line 2: attribute baud given twice"},
        {"two_roots.xml", Kind::xml_syntax, {}, "line 4: a second root element <config>"},
        {"empty.xml", Kind::xml_syntax, {}, "No document element found"},
        {"no_baud.xml", Kind::invalid_config, {"error: attribute baud not set in xml"}, ""},
        {"bad_baud.xml", Kind::invalid_config, {}, "baud '115200bps' in xml is not a decimal integer"},
        {"huge_baud.xml", Kind::invalid_config, {}, "baud '99999999999' in xml is out of range"},
        {"tool_capitalised.xml", Kind::invalid_config, {"Fastboot not supported"}, ""},
        {"image_without_id.xml",
         Kind::missing_attribute,
         {},
         "line 4: <image> in <bootrom> has no attribute id"},
        {"fastboot_image_without_partition.xml",
         Kind::missing_attribute,
         {},
         "line 4: <image> in <bootloader> has no attribute partition"},
        {"misc_without_value.xml",
         Kind::missing_attribute,
         {},
         "<command> in <bootrom> has no attribute value"},
        {"delay_without_value.xml",
         Kind::missing_attribute,
         {},
         "<command> in <bootrom> has no attribute value"},
        {"bootloader_without_tool.xml",
         Kind::missing_attribute,
         {"No serial download in xml, skip serial config"},
         "line 2: <bootloader> has no attribute tool"},
        {"command_without_name.xml",
         Kind::missing_attribute,
         {"No serial download in xml, skip serial config"},
         "<command> in <bootloader> has no attribute name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> printed;
        // No row expects other, so a read that throws nothing, or throws some other
        // std::exception, also fails the comparison of kinds below.
        Kind kind = Kind::other;
        std::string what;
        // Handlers are tried from top to bottom. The std::exception one must stay last, since
        // placed earlier it would take every type derived from it and leave kind at other.
        try {
            read_download_plan(data_file(c.file), [&](const std::string& line) { printed.push_back(line); });
            ADD_FAILURE() << "read without failure";
        } catch (const FileNotFoundError& e) {
            kind = Kind::file_not_found;
            what = e.what();
        } catch (const XmlSyntaxError& e) {
            kind = Kind::xml_syntax;
            what = e.what();
        } catch (const MissingAttributeError& e) {
            kind = Kind::missing_attribute;
            what = e.what();
        } catch (const InvalidConfigError& e) {
            kind = Kind::invalid_config;
            what = e.what();
            // This kind is compared whole, not by its ending, and the file name is looked for in
            // detail() instead of what().
            EXPECT_EQ(what, c.what_ends_with);
            EXPECT_NE(e.detail().find(c.file), std::string::npos) << e.detail();
        } catch (const std::exception& e) {
            what = e.what();
        }
        EXPECT_EQ(kind, c.kind) << what;
        EXPECT_EQ(printed, c.printed);
        // The other kinds must name the file somewhere in what() and finish with the row's text,
        // which leaves the folder in front of the file name open.
        if (kind != Kind::invalid_config) {
            EXPECT_NE(what.find(c.file), std::string::npos) << what;
            const auto& tail = c.what_ends_with;
            // The size check has to come first. With a message of 10 characters and a tail of 20,
            // the subtraction would wrap to a huge position and compare would throw
            // std::out_of_range.
            EXPECT_TRUE(what.size() >= tail.size() &&
                        what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
                << what;
        }
    }
}

TEST(ReadDownloadPlan, AFileThatCannotBeReadIsNoMissingFile) {
    test::TempFiles files;
    // A folder with the configuration's name exists but has no content to read, which separates
    // "cannot be read" from "not there". The files object must live until the read is done,
    // because its destructor removes the folder.
    std::filesystem::create_directory(files.folder() + "/folder.xml");
    // FileNotFoundError is caught first, so a missing-file report ends there even if that type is
    // also an IoError. An exception of neither type leaves the test body, and GoogleTest reports
    // it as a failure.
    try {
        read_download_plan(files.folder() + "/folder.xml", {});
        ADD_FAILURE() << "a folder is read as a configuration";
    } catch (const FileNotFoundError&) {
        ADD_FAILURE() << "a folder is reported as a missing file";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("folder.xml"), std::string::npos) << e.what();
    }
}

TEST(PlatformProcessFilePath, LinuxTurnsEveryBackslashIntoASlash) {
    // Each backslash is replaced by itself and runs are not merged: the third row is a\b/c\\d once
    // the C++ escapes are read, and its double backslash becomes a double slash. A drive letter is
    // left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"images\\boot.img", "images/boot.img"},
        {"images/boot.img", "images/boot.img"},
        {"a\\b/c\\\\d", "a/b/c//d"},
        {"C:\\images\\boot.img", "C:/images/boot.img"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(platform::platform_process_file_path(path), expected) << path;
    }
}

TEST(PlanPaths, EntryPathsAreRelativeToTheConfigurationFolder) {
    // data_file puts one slash between the folder and the name, so the result must be the folder
    // without a trailing slash.
    EXPECT_EQ(config_folder(data_file("full.xml")), KUV_TEST_DATA_DIR);
    // A relative configuration path is completed with the working folder, so the expected text is
    // computed at run time.
    EXPECT_EQ(config_folder("configs/full.xml"), (std::filesystem::current_path() / "configs").string());

    // A slash is added only where the folder does not already end in one. The join is textual for
    // "..", which stays in the result, and an absolute entry path replaces the folder entirely.
    EXPECT_EQ(resolve_plan_path("/work/cfg", "images/boot.img"), "/work/cfg/images/boot.img");
    EXPECT_EQ(resolve_plan_path("/work/cfg/", "boot.img"), "/work/cfg/boot.img");
    EXPECT_EQ(resolve_plan_path("/work/cfg", "../boot.img"), "/work/cfg/../boot.img");
    EXPECT_EQ(resolve_plan_path("/work/cfg", "/opt/images/boot.img"), "/opt/images/boot.img");
}

}  // namespace
}  // namespace kuv
