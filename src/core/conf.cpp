/*
 * Finds files that travel with the program and filters text read from a device. The resource
 * folder is looked for once, beside the executable, and the answer holds for the life of the
 * process; names are joined to it, or come back bare when it is empty. The text filter shares
 * nothing with the lookup and decides by Unicode category.
 */
#include "core/conf.h"

#include <QChar>

#include <filesystem>
#include <system_error>

#include "core/platform.h"

namespace kuv {
namespace {

constexpr const char* kResourceFolderName = "resources";

bool is_printable(uint code_point) {
    // The blank has to pass before the switch: its category is Separator_Space, which is refused
    // below, as for the no-break space U+00A0.
    if (code_point == 0x20) {
        return true;
    }
    switch (QChar::category(code_point)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Separator_Space:
            return false;
        default:
            return true;
    }
}

std::string find_resource_folder() {
    const std::string exe_dir = platform::executable_dir();
    if (exe_dir.empty()) {
        return {};
    }
    // With an error code passed in, a folder that cannot be examined counts as absent instead of
    // throwing.
    std::error_code error;
    // The folder's name travels as UTF-8 text, as every path in the program does.
    const auto candidate = std::filesystem::u8path(exe_dir) / kResourceFolderName;
    return std::filesystem::is_directory(candidate, error) ? candidate.u8string() : std::string();
}

}  // namespace

const std::string& resource_folder() {
    static const std::string folder = find_resource_folder();
    return folder;
}

std::string resource_path_in(std::string_view folder, std::string_view relative) {
    // This also keeps back() below from an empty string, where it is undefined.
    if (folder.empty()) {
        return std::string(relative);
    }
    std::string joined(folder);
    if (joined.back() != platform::path_separator()) {
        joined += platform::path_separator();
    }
    joined += relative;
    return joined;
}

std::string resource_path(std::string_view relative) {
    return resource_path_in(resource_folder(), relative);
}

QString trim_unreadable_char(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // A lone surrogate is not a character: toUcs4() would turn it into U+FFFD, which is printable.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const QChar low = text.at(i + 1);
            if (is_printable(QChar::surrogateToUcs4(unit, low))) {
                kept.append(unit);
                kept.append(low);
            }
            // The low half is used up with its pair, kept or not: D83D DE00 is judged once, as
            // U+1F600.
            ++i;
        } else if (is_printable(unit.unicode())) {
            kept.append(unit);
        }
    }
    return kept;
}

}  // namespace kuv
