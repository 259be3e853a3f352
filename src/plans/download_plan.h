#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace kuv {

// The console's reading of a download configuration: a typed plan of what the serial phase sends to the boot
// ROM (section bootrom) and what the fastboot phase runs (section bootloader).
//
// Failure kinds of read_download_plan: FileNotFoundError and XmlSyntaxError (core/errors.h),
// MissingAttributeError and InvalidConfigError. Anything else (an IoError for a file that exists but cannot
// be read, for one) is an unexpected failure of the caller's.

// A required attribute of an entry is missing, or bootloader has no tool.
class MissingAttributeError : public Error {
  public:
    using Error::Error;
};

// The configuration is rejected: bootrom without baud, a baud that is not a decimal integer, a bootloader
// tool other than fastboot. what() is the text for the user: empty when the reader has already given the
// reason through its line sink, else a line describing the bad number. detail() names the file and the cause,
// for the log.
class InvalidConfigError : public Error {
  public:
    InvalidConfigError(const std::string& session_line, std::string detail)
        : Error(session_line), detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }

  private:
    std::string detail_;
};

enum class CmdType { image, command };

// "image" or "command".
std::string_view cmd_type_name(CmdType type);

// One step of a phase. The reader fills exactly the fields its kind carries and leaves the others empty:
//   force-load image:              name, id, path, cycle
//   force-load "misc" or "delay":  name, value
//   any other force-load command:  name
//   fastboot image:                name, partition, path, cycle
//   fastboot command:              name
// Numbers stay text; they are converted where they are used (id and value hexadecimal, cycle decimal).
struct PlanEntry {
    CmdType cmd_type = CmdType::command;
    std::string name;
    std::optional<std::string> id;
    std::optional<std::string> partition;
    std::optional<std::string> path;  // separators in the platform's form; relative paths are relative to the
                                      // configuration's folder (resolve_plan_path)
    std::optional<std::string> cycle;
    std::optional<std::string> value;

    bool is_image() const { return cmd_type == CmdType::image; }
    bool operator==(const PlanEntry& other) const;
    bool operator!=(const PlanEntry& other) const { return !(*this == other); }
};

// The download plan: the two phases' entries in file order.
struct DlCmds {
    std::vector<PlanEntry> serial;
    std::vector<PlanEntry> fastboot;
};

struct DownloadPlan {
    DlCmds dl_cmds;
    int baud = 0;  // bit rate of the force-load port; 0 when the configuration has no bootrom
    bool serial_skip = false;
    bool fastboot_skip = false;
    std::string sha256;  // of the configuration's bytes as they were read (lower-case hexadecimal)
};

// Receives each line the reader prints, without its line end.
using LineSink = std::function<void(const std::string&)>;

// Reads the download configuration at `xml_path` (UTF-8). Only the first bootrom and the first bootloader
// child of the root are read, and of their children only those tagged exactly image or command. The lines the
// reader prints itself ("No serial download in xml, skip serial config", "error: attribute baud not set in
// xml", "No fastboot in config", "{tool} not supported") go to `print`. Fails with the kinds listed above, at
// the first fault.
DownloadPlan read_download_plan(const std::string& xml_path, const LineSink& print);

// The absolute folder that holds the configuration file: the folder entry paths are relative to.
std::string config_folder(const std::string& xml_path);

// The window's folder of a configuration path: the path up to and including its last "/" (empty without
// one). The window joins image names to it as text.
std::string window_config_folder(const std::string& xml_path);

// An entry's path as a file to open: a relative path joined to `work_dir`, an absolute one unchanged.
std::string resolve_plan_path(const std::string& work_dir, const std::string& entry_path);

// The file of an image entry, the one rule of both engines, the time limits and the records: the entry's
// path resolved against the configuration's folder (resolve_plan_path); an empty path names `default_file`
// there (the window's "{name}.img" or "{partition}.img").
std::string image_file_path(const std::string& folder, const std::string& entry_path,
                            const std::string& default_file = {});

// The size of the regular file at `path` (UTF-8), read once; none when there is no such file.
std::optional<std::uintmax_t> image_file_size(const std::string& path);

}  // namespace kuv
