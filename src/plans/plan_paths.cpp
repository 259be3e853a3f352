// Paths of a download plan. Every path in the program is UTF-8 text: it becomes a file system path through
// u8path and comes back through u8string, so that a folder named in Chinese is found on every platform.
#include <filesystem>

#include "plans/download_plan.h"

namespace kuv {

namespace fs = std::filesystem;

std::string config_folder(const std::string& xml_path) {
    return fs::absolute(fs::u8path(xml_path)).parent_path().u8string();
}

std::string window_config_folder(const std::string& xml_path) {
    return xml_path.substr(0, xml_path.rfind('/') + 1);
}

std::string resolve_plan_path(const std::string& work_dir, const std::string& entry_path) {
    return (fs::u8path(work_dir) / fs::u8path(entry_path)).u8string();
}

}  // namespace kuv
