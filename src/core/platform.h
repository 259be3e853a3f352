#pragma once

#include <string>

namespace kuv::platform {

// The operating system's name: "Windows" on Windows, "Linux" elsewhere. The platform branch is chosen once
// by this name.
std::string os_name();
bool is_windows();

// Folder of the running executable (absolute), or empty if it cannot be determined.
std::string executable_dir();

// File name of the running executable without its extension ("kuv"), or empty if it cannot be determined.
std::string executable_name();

// The platform's path separator as used in paths the program builds.
char path_separator();

// A file path written with either separator, turned into the platform's form: on Windows every '/' becomes a
// backslash, elsewhere every backslash becomes '/'. Nothing else changes (no normalisation, no resolution).
std::string platform_process_file_path(std::string path);

}  // namespace kuv::platform
