#pragma once

// Writing a file that a user relies on (a result record, the slot cache, the report page) as one step.

#include <QByteArray>

#include <filesystem>

namespace kuv {

// Replaces the file at `path` with `bytes`: a reader finds the previous file or the whole new one, never an
// empty or cut file. The bytes go to a temporary file beside it, unbuffered so that a full disk fails the
// write itself (a buffered QSaveFile fails only at its flush, which commit() does not heed, and renames an
// empty file into place), every count is checked, and the temporary file is renamed over the old one only
// when all of it was written; on any failure it is removed and the previous file stays as it was. The
// folder must exist. Throws IoError "cannot write <path>: <reason>".
void write_whole_file(const std::filesystem::path& path, const QByteArray& bytes);

}  // namespace kuv
