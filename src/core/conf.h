#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "core/version.h"

namespace kuv {

// The program's version, shown as the window title and printed by the console.
inline constexpr std::string_view version = "KUV v" KUV_VERSION_NUMBER;

// A file that travels with the program (the fastboot tool above all). Packaged, the program carries a
// "resources" folder beside its executable and the name is joined to it; unpackaged (no such folder), the
// name comes back unchanged so that a launcher searches its usual places.
std::string resource_path(std::string_view relative);
// The packaged program's resource folder, or empty when it runs unpackaged.
const std::string& resource_folder();
// Resource lookup with an explicit folder; empty folder means unpackaged.
std::string resource_path_in(std::string_view folder, std::string_view relative);

// Keeps the printable characters of a text read from a device, in their order. Printable excludes control,
// format, surrogate, private-use and unassigned code points and every separator except the ASCII blank.
QString trim_unreadable_char(const QString& text);

}  // namespace kuv
