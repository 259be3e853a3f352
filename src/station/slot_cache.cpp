/*
 * Keeps each slot's configuration path and the station name in one UTF-8 text file, one entry per
 * line. Readers scan all the lines for a key; writers load the whole file, change the list of
 * lines and write it back, so entries they do not touch survive. A missing file counts as empty,
 * while one that cannot be read raises IoError.
 */
#include "station/slot_cache.h"

#include <QFile>

#include <algorithm>
#include <filesystem>

#include "core/errors.h"
#include "core/platform.h"
#include "core/whole_file.h"

namespace kuv::station {
namespace {

const QString kColon = QStringLiteral("\uFF1A");
// Built from kColon, so it must stay below it: globals of one file are initialised in the order
// they are defined.
const QString kStationPrefix = QStringLiteral("工位名称") + kColon;

bool is_station_line(const QString& line) {
    return line.startsWith(kStationPrefix);
}

QString describe_failure(const QString& what, const QFileDevice& file) {
    return what + QStringLiteral(" ") + file.fileName() + QStringLiteral(": ") + file.errorString();
}

// The file's lines without their line breaks (LF or CR LF); no last empty line for a final break.
QStringList read_lines(const QString& cache_path) {
    QFile file(cache_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw IoError(describe_failure(QStringLiteral("cannot read"), file).toStdString());
    }
    const QString text = QString::fromUtf8(file.readAll());
    // readAll() returns whatever it got even when reading fails, so only this check keeps a
    // partial file from being taken for the whole cache.
    if (file.error() != QFileDevice::NoError) {
        throw IoError(describe_failure(QStringLiteral("cannot read"), file).toStdString());
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    // Splitting "a\n" gives "a" and an empty string; an empty file gives one empty string and so
    // ends up with no lines.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
    }
    return lines;
}

QStringList read_lines_if_any(const QString& cache_path) {
    return QFile::exists(cache_path) ? read_lines(cache_path) : QStringList{};
}

// Written beside the old file and renamed over it: a crash or a full disk leaves the old cache as it was.
void write_lines(const QString& cache_path, const QStringList& lines) {
    const QByteArray line_break(platform::line_break());
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toUtf8() + line_break;
    }
    // toStdString() yields UTF-8, hence u8path, which keeps non-ASCII paths intact on Windows.
    write_whole_file(std::filesystem::u8path(cache_path.toStdString()), bytes);
}

}  // namespace

QString slot_cache_path() {
    return QStringLiteral("./runLogs/cache.txt");
}

// The text around both values keeps keys apart in a substring search: number 1 does not match a
// line for number 11, as a space must follow the 1.
QString slot_cache_key(const QString& group, int num) {
    return QStringLiteral("设备组%1 设备序号%2 文件路径").arg(group).arg(num);
}

QString slot_cache_line(const QString& group, int num, const QString& path) {
    return slot_cache_key(group, num) + kColon + path;
}

QStringList cached_config_paths(const QString& cache_path, const QString& group, int num) {
    if (!QFile::exists(cache_path)) {
        return {};
    }
    const QString prefix = slot_cache_key(group, num) + kColon;
    QStringList paths;
    for (const QString& line : read_lines(cache_path)) {
        // A station name is free text and could contain a slot's key, so station lines are ruled
        // out explicitly.
        if (line.contains(prefix) && !is_station_line(line)) {
            paths.append(line.mid(line.lastIndexOf(kColon) + 1).trimmed());
        }
    }
    return paths;
}

void save_slot_config(const QString& cache_path, const QString& group, int num, const QString& path) {
    const QString key = slot_cache_key(group, num);
    const QString new_line = slot_cache_line(group, num, path);
    QStringList lines = read_lines_if_any(cache_path);
    bool replaced = false;
    // No break after a match: if a slot has several lines, all get the new path and no old one
    // remains to be read.
    for (QString& line : lines) {
        if (line.contains(key) && !is_station_line(line)) {
            line = new_line;
            replaced = true;
        }
    }
    if (!replaced) {
        lines.append(new_line);
    }
    write_lines(cache_path, lines);
}

// Only the slots' entries go; station lines are kept in their order. A missing file is not
// created.
void clear_slot_cache(const QString& cache_path) {
    if (!QFile::exists(cache_path)) {
        return;
    }
    QStringList kept;
    for (const QString& line : read_lines(cache_path)) {
        if (is_station_line(line)) {
            kept.append(line);
        }
    }
    write_lines(cache_path, kept);
}

QString station_name_of(const QString& typed) {
    return typed.simplified();
}

QString cached_station_name(const QString& cache_path) {
    QString name;
    for (const QString& line : read_lines_if_any(cache_path)) {
        // With several station lines the last one wins.
        if (is_station_line(line)) {
            name = line.mid(kStationPrefix.size()).trimmed();
        }
    }
    return name;
}

void save_station_name(const QString& cache_path, const QString& name) {
    QStringList lines = read_lines_if_any(cache_path);
    // Old station lines are removed before the new one is appended, so at most one remains; a
    // blank name just removes the entry.
    lines.erase(std::remove_if(lines.begin(), lines.end(), is_station_line), lines.end());
    const QString kept = station_name_of(name);
    if (!kept.isEmpty()) {
        lines.append(kStationPrefix + kept);
    }
    write_lines(cache_path, lines);
}

}  // namespace kuv::station
