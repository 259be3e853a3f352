// Paths of a download plan. Every path in the program is UTF-8 text: it becomes a file system path through
// u8path and comes back through u8string, so that a folder named in Chinese is found on every platform.
#include <filesystem>
#include <system_error>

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

std::string image_file_path(const std::string& folder, const std::string& entry_path,
                            const std::string& default_file) {
    return resolve_plan_path(folder, entry_path.empty() ? default_file : entry_path);
}

std::optional<std::uintmax_t> image_file_size(const std::string& path) {
    std::error_code error;
    const fs::path file = fs::u8path(path);
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) {
        return std::nullopt;
    }
    return size;
}

}  // namespace kuv
