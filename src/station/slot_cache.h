#pragma once

// The slot cache: the configuration file each window slot used last, one line per slot in
// "./runLogs/cache.txt", so that a panel bound later in the same slot starts with it; and the station's name
// that the window's records carry, when the user set one ("工位名称：NAME"). A cache without that line is
// a station that goes by its host name.

#include <QString>
#include <QStringList>

namespace kuv::station {

// The cache file, relative to the working folder.
QString slot_cache_path();

// "设备组{group} 设备序号{num} 文件路径": the text of a slot's line before the full-width colon.
QString slot_cache_key(const QString& group, int num);
// The whole line: the key, the full-width colon, the path.
QString slot_cache_line(const QString& group, int num, const QString& path);

// The paths of the lines for this slot, in file order; empty when the file does not exist. Throws IoError
// when it exists and cannot be read.
QStringList cached_config_paths(const QString& cache_path, const QString& group, int num);

// Writes the slot's line into the cache: replaces every line holding the key, or appends one. The file is
// replaced atomically (a new file renamed over the old one), each line ending in the platform's line break.
// Throws IoError; the file is then as it was.
void save_slot_config(const QString& cache_path, const QString& group, int num, const QString& path);

// Empties the cache file of its slots' lines if it exists, keeping the station's name; never creates it.
// Throws IoError; the file is then as it was.
void clear_slot_cache(const QString& cache_path);

// A typed station name as the cache keeps it: one line, runs of blanks and line breaks as one blank, none at
// the ends.
QString station_name_of(const QString& typed);

// The station's name the cache keeps; empty when the file or its line does not exist. Throws IoError when the
// file exists and cannot be read.
QString cached_station_name(const QString& cache_path);

// Writes the station's name (as station_name_of keeps it) into the cache as save_slot_config writes a slot's
// line; an empty name removes the line. Throws IoError; the file is then as it was.
void save_station_name(const QString& cache_path, const QString& name);

}  // namespace kuv::station
