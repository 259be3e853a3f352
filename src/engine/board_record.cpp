/*
 * Turns a board's record into JSON and back, and files it in a result folder. record_json builds
 * the full object, and both the one-line form and the record file are made from its output.
 * parse_record reads the same keys and throws RecordFormatError where a checked value does not
 * fit. Both directions map outcomes through one status table, so a key or a status changed on one
 * side has to be changed on the other. The outcome's meaning and an image's rate are derived when
 * writing and ignored when reading.
 */
#include "engine/board_record.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/text_forms.h"
#include "core/whole_file.h"

namespace kuv::engine {
namespace {

QString q(const std::string& text) {
    // Takes the text as UTF-8, as toStdString gives it on the way back.
    return QString::fromStdString(text);
}

// Sizes are written as JSON numbers (doubles): whole numbers are exact up to 2^53.
constexpr double kLargestExactInteger = 9007199254740992.0;

// Status numbers by outcome; the console's exit statuses.
struct StatusRow {
    OutcomeKind kind;
    int status;
    const char* meaning;
};
// Lookups scan from the top and take the first match, so a kind or a number belongs in one row
// only. The numbers are stored in records: renumbering a row changes what existing files mean, and
// a number without a row, such as 2, is refused by outcome_kind_of.
constexpr std::array<StatusRow, 6> kStatuses = {{
    {OutcomeKind::done, 0, "done"},
    {OutcomeKind::configuration_error, 1, "configuration or argument error"},
    {OutcomeKind::channel_failure, 3, "force-load phase failed on the channel"},
    {OutcomeKind::time_limit, 4, "time limit exceeded"},
    {OutcomeKind::stopped, 5, "stopped"},
    {OutcomeKind::fastboot_failure, 6, "the fastboot tool failed"},
}};

QJsonValue text_or_null(const std::string& text) {
    // Empty and null stand for the same thing: the readers of optional texts turn null back into
    // an empty text.
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(q(text));
}

QJsonObject image_json(const ImageRecord& image) {
    return {{QStringLiteral("name"), q(image.name)},
            {QStringLiteral("phase"), q(image.phase)},
            {QStringLiteral("size"), static_cast<double>(image.size)},
            {QStringLiteral("seconds"), image.seconds},
            {QStringLiteral("mb_per_s"), image.megabytes_per_second()},
            {QStringLiteral("result"), q(image.result)},
            {QStringLiteral("path"), text_or_null(image.path)},
            {QStringLiteral("sha256"), text_or_null(image.sha256)}};
}

QJsonValue configuration_json(const std::optional<ConfigurationRecord>& configuration) {
    if (!configuration) {
        return QJsonValue::Null;
    }
    return QJsonObject{{QStringLiteral("path"), q(configuration->path)},
                       {QStringLiteral("sha256"), text_or_null(configuration->sha256)}};
}

QJsonValue usb_location_json(const std::optional<UsbLocation>& location) {
    if (!location) {
        return QJsonValue::Null;
    }
    // The position is stored in two pieces, which usb_location_of joins into a port name again;
    // port_path must therefore stay in the form that port names use.
    return QJsonObject{{QStringLiteral("bus"), location->bus},
                       {QStringLiteral("port_path"), q(location->port_path_text())}};
}

QJsonValue ufs_json(const std::optional<UfsIdentity>& ufs) {
    if (!ufs) {
        return QJsonValue::Null;
    }
    return QJsonObject{{QStringLiteral("vendor"), q(ufs->vendor)},
                       {QStringLiteral("model"), q(ufs->model)},
                       {QStringLiteral("version"), q(ufs->version)}};
}

// ---- reading ---------------------------------------------------------------------------------------------

QJsonValue required(const QJsonObject& object, const char* key, const char* where,
                    bool (QJsonValue::*has_kind)() const, const char* kind) {
    // A missing key gives an undefined value, which fails every kind test passed here, so one test
    // catches both cases and only the message tells them apart: "images is missing" against
    // "images is not an array".
    const QJsonValue value = object.value(QLatin1String(key));
    if (!(value.*has_kind)()) {
        throw RecordFormatError(std::string(where) + key +
                                (value.isUndefined() ? " is missing" : " is not ") +
                                (value.isUndefined() ? "" : kind));
    }
    return value;
}

std::string required_text(const QJsonObject& object, const char* key, const char* where = "") {
    return required(object, key, where, &QJsonValue::isString, "a text").toString().toStdString();
}

double required_number(const QJsonObject& object, const char* key, const char* where = "") {
    return required(object, key, where, &QJsonValue::isDouble, "a number").toDouble();
}

// A whole number from `lowest` to `highest`, or none for anything else (a fraction, a number out of range,
// another kind of value). A double outside the target type's range must not be converted.
std::optional<std::int64_t> whole_number(const QJsonValue& value, double lowest, double highest) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // The range is tested before the cast because converting a double that does not fit is
    // undefined. The test is negated so that a NaN, which fails every comparison, is refused too.
    // For 2.5, floor gives 2, which differs, so the result is none.
    if (!(number >= lowest && number <= highest) || std::floor(number) != number) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

std::int64_t required_whole(const QJsonObject& object, const char* key, const char* where, double highest) {
    // An absent key, a text, a fraction and a negative number all come back as none and share one
    // message. With a highest of 255, 255 passes and 256 throws.
    const auto number = whole_number(object.value(QLatin1String(key)), 0, highest);
    if (!number) {
        throw RecordFormatError(std::string(where) + key + " is not a whole number from 0 to " +
                                std::to_string(static_cast<std::int64_t>(highest)));
    }
    return *number;
}

// A text that may be null or absent: empty then.
std::string optional_text(const QJsonObject& object, const char* key) {
    // Qt's toString() is also empty for a value of another kind, so a number under this key reads
    // as empty without an error; optional_checked_text throws in that case.
    return object.value(QLatin1String(key)).toString().toStdString();
}

std::optional<UsbLocation> usb_location_of(const QJsonValue& value) {
    // Null, absent or any other kind of value means that the board has no known USB position.
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    // Rebuilds the port name so that the port name parser also checks the path: bus 1 and "2.4"
    // become "/usb/1-2.4". The bus is read outside the try block, so its own error message, which
    // names the key, reaches the caller unchanged.
    const std::string name = "/usb/" + std::to_string(required_whole(object, "bus", "usb_location.", 255)) +
                             "-" + object.value(QStringLiteral("port_path")).toString().toStdString();
    try {
        return _extract_usb_info(name);
    } catch (const std::exception&) {
        throw RecordFormatError("usb_location is not a USB position");
    }
}

std::vector<std::uint32_t> die_id_of(const QJsonValue& value) {
    std::vector<std::uint32_t> words;
    // toArray() of anything but an array is empty, so a missing or null die_id gives no words.
    for (const QJsonValue& word : value.toArray()) {
        bool number = false;
        // A word must be a hexadecimal text that fits 32 bits. A JSON number becomes an empty text
        // here, which does not parse, so it is refused as well.
        const uint parsed = word.toString().toUInt(&number, 16);
        if (!number) {
            throw RecordFormatError("die_id holds a word that is not hexadecimal");
        }
        words.push_back(parsed);
    }
    return words;
}

// A text that may be null or absent (empty then), and is otherwise a text.
std::string optional_checked_text(const QJsonObject& object, const char* key, const char* where) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isNull() || value.isUndefined()) {
        return {};
    }
    if (!value.isString()) {
        throw RecordFormatError(std::string(where) + key + " is not a text");
    }
    return value.toString().toStdString();
}

// A SHA-256 as written: 64 lower-case hexadecimal digits, or null or absent.
std::string optional_sha256(const QJsonObject& object, const char* where) {
    std::string digest = optional_checked_text(object, "sha256", where);
    const bool hexadecimal = std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    // An empty digest means none was recorded and skips the check. Upper-case digits are refused,
    // so digests can be compared as plain texts.
    if (!digest.empty() && (digest.size() != 64 || !hexadecimal)) {
        throw RecordFormatError(std::string(where) + "sha256 is not a SHA-256 in hexadecimal");
    }
    return digest;
}

// A time as written: ISO 8601, or null or absent (empty then).
std::string optional_time(const QJsonObject& object, const char* key) {
    std::string text = optional_checked_text(object, key, "");
    if (!text.empty() && !QDateTime::fromString(q(text), Qt::ISODateWithMs).isValid()) {
        throw RecordFormatError(std::string(key) + " is not a time: " + text);
    }
    return text;
}

std::optional<ConfigurationRecord> configuration_of(const QJsonValue& value) {
    // No configuration is a valid state, but once the object is there its path is required and
    // only the digest may be left out.
    if (value.isNull() || value.isUndefined()) {
        return std::nullopt;
    }
    if (!value.isObject()) {
        throw RecordFormatError("configuration is not an object");
    }
    const QJsonObject object = value.toObject();
    return ConfigurationRecord{required_text(object, "path", "configuration."),
                               optional_sha256(object, "configuration.")};
}

ImageRecord image_of(const QJsonValue& value) {
    if (!value.isObject()) {
        throw RecordFormatError("images holds an entry that is not an object");
    }
    const QJsonObject object = value.toObject();
    ImageRecord image;
    image.name = required_text(object, "name", "images.");
    image.phase = optional_text(object, "phase");
    // The bound is the largest size up to which a JSON number keeps every whole number exact, so
    // the size read is the size written.
    image.size = required_whole(object, "size", "images.", kLargestExactInteger);
    image.seconds = required_number(object, "seconds", "images.");
    image.result = required_text(object, "result", "images.");
    image.path = optional_checked_text(object, "path", "images.");
    image.sha256 = optional_sha256(object, "images.");
    return image;
}

OutcomeKind outcome_kind_of(int status) {
    for (const StatusRow& row : kStatuses) {
        if (row.status == status) {
            return row.kind;
        }
    }
    // Unlike status_meaning, which has a text for an unknown number, this has no kind to fall back
    // on, so the whole record is refused.
    throw RecordFormatError("outcome.status " + std::to_string(status) + " is not known to this version");
}

}  // namespace

void RecordOrigin::stamp(BoardRecord& record) const {
    // Overwrites these three fields whatever they held and leaves the rest alone. Stamp before
    // writing: a field that is still empty is written as null.
    record.station = station;
    record.kuv_version = kuv_version;
    record.fastboot_version = fastboot_version;
}

std::string iso_time_now() {
    QDateTime now = QDateTime::currentDateTime();
    // Fixes the time to the offset that holds now. Qt writes no offset for a plain local time;
    // with it the text ends in, say, +02:00 and names one instant wherever it is read.
    now.setOffsetFromUtc(now.offsetFromUtc());
    return now.toString(Qt::ISODateWithMs).toStdString();
}

std::string sha256_hex(const QByteArray& bytes) {
    // Gives 64 lower-case digits, the form that optional_sha256 accepts.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

std::string sha256_of_parts(const std::vector<std::string>& parts) {
    // The parts are hexadecimal digests. A single one is returned as it is, so an image in one
    // part keeps its plain digest; no parts give an empty text, which is written as null.
    if (parts.size() <= 1) {
        return parts.empty() ? std::string() : parts.front();
    }
    QCryptographicHash digests(QCryptographicHash::Sha256);
    for (const std::string& part : parts) {
        // Hashes the raw digest bytes, not their hexadecimal text: two parts feed 64 bytes, not
        // 128. The order of the parts changes the result.
        digests.addData(QByteArray::fromHex(QByteArray::fromStdString(part)));
    }
    return digests.result().toHex().toStdString();
}

double ImageRecord::megabytes_per_second() const {
    // Megabytes are millions of bytes: 50,000,000 bytes in 2 seconds give 25. A time of zero gives
    // 0 rather than an infinity, which JSON cannot hold.
    return seconds > 0 ? static_cast<double>(size) / 1e6 / seconds : 0.0;
}

int record_status(OutcomeKind kind) {
    for (const StatusRow& row : kStatuses) {
        if (row.kind == kind) {
            return row.status;
        }
    }
    // A kind without a row is written as status 1, and so reads back as a configuration error.
    return 1;
}

std::string status_meaning(int status) {
    for (const StatusRow& row : kStatuses) {
        if (row.status == status) {
            return row.meaning;
        }
    }
    return "unknown";
}

QByteArray record_json(const BoardRecord& record) {
    QJsonArray die_id;
    for (const std::uint32_t word : record.die_id) {
        // Each word is written as a hexadecimal text, which die_id_of parses in base 16.
        die_id.append(q(hex8_form(word)));
    }
    QJsonArray images;
    for (const ImageRecord& image : record.images) {
        images.append(image_json(image));
    }
    const int status = record_status(record.outcome.kind);
    const QJsonObject outcome{{QStringLiteral("status"), status},
                              {QStringLiteral("meaning"), q(status_meaning(status))},
                              {QStringLiteral("context"), q(record.outcome.context)}};
    // QJsonObject keeps its keys sorted, so the order here does not set the order in the file.
    const QJsonObject root{{QStringLiteral("port"), q(record.port)},
                           {QStringLiteral("slot"), record.slot ? QJsonValue(*record.slot) : QJsonValue()},
                           {QStringLiteral("usb_location"), usb_location_json(record.usb_location)},
                           {QStringLiteral("die_id"), die_id},
                           {QStringLiteral("ufs"), ufs_json(record.ufs)},
                           {QStringLiteral("fastboot_serial"), text_or_null(record.fastboot_serial)},
                           {QStringLiteral("images"), images},
                           {QStringLiteral("outcome"), outcome},
                           {QStringLiteral("started"), q(record.started)},
                           {QStringLiteral("ended"), text_or_null(record.ended)},
                           {QStringLiteral("seconds"), record.seconds},
                           {QStringLiteral("log"), q(record.log_path)},
                           {QStringLiteral("station"), text_or_null(record.station)},
                           {QStringLiteral("kuv_version"), text_or_null(record.kuv_version)},
                           {QStringLiteral("fastboot_version"), text_or_null(record.fastboot_version)},
                           {QStringLiteral("configuration"), configuration_json(record.configuration)}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Reads a whole record or throws: the first value that fails a check ends the parse, and no partly
// filled record gets out. Keys that are not asked for are ignored.
BoardRecord parse_record(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        throw RecordFormatError("not JSON (" + error.errorString().toStdString() + " at byte " +
                                std::to_string(error.offset) + ")");
    }
    if (!document.isObject()) {
        throw RecordFormatError("not a JSON object");
    }
    const QJsonObject root = document.object();
    BoardRecord record;
    record.port = required_text(root, "port");
    // Null and absent both leave the slot unset; any other value must be a whole number from 0 to
    // 255, so a slot given as a text throws.
    if (!root.value(QStringLiteral("slot")).isNull() && !root.value(QStringLiteral("slot")).isUndefined()) {
        record.slot = static_cast<int>(required_whole(root, "slot", "", 255));
    }
    record.usb_location = usb_location_of(root.value(QStringLiteral("usb_location")));
    record.die_id = die_id_of(root.value(QStringLiteral("die_id")));
    const QJsonValue ufs = root.value(QStringLiteral("ufs"));
    // Anything but an object leaves the identity unset, while an object with missing members gives
    // an identity with empty texts.
    if (ufs.isObject()) {
        record.ufs =
            UfsIdentity{optional_text(ufs.toObject(), "vendor"), optional_text(ufs.toObject(), "model"),
                        optional_text(ufs.toObject(), "version")};
    }
    record.fastboot_serial = optional_text(root, "fastboot_serial");
    for (const QJsonValue& image : required(root, "images", "", &QJsonValue::isArray, "an array").toArray()) {
        record.images.push_back(image_of(image));
    }
    const QJsonObject outcome = required(root, "outcome", "", &QJsonValue::isObject, "an object").toObject();
    // The limit of 255 keeps the cast to int within range; the table then decides whether the
    // number is known.
    record.outcome.kind =
        outcome_kind_of(static_cast<int>(required_whole(outcome, "status", "outcome.", 255)));
    record.outcome.context = optional_text(outcome, "context");
    record.started = required_text(root, "started");
    // The start must be present and valid, whereas the end may be null or absent, since a record
    // with an empty end is written that way.
    if (!QDateTime::fromString(q(record.started), Qt::ISODateWithMs).isValid()) {
        throw RecordFormatError("started is not a time: " + record.started);
    }
    record.ended = optional_time(root, "ended");
    record.seconds = required_number(root, "seconds");
    record.log_path = optional_text(root, "log");
    record.station = optional_checked_text(root, "station", "");
    record.kuv_version = optional_checked_text(root, "kuv_version", "");
    record.fastboot_version = optional_checked_text(root, "fastboot_version", "");
    record.configuration = configuration_of(root.value(QStringLiteral("configuration")));
    return record;
}

std::optional<UsbLocation> usb_location_of_port(std::string_view port) {
    // Matches at the very start only. A port of another form, such as /dev/ttyUSB0, and a
    // malformed /usb/ name both give none, so callers need no handler for a bad name.
    if (port.rfind("/usb/", 0) != 0) {
        return std::nullopt;
    }
    try {
        return _extract_usb_info(port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string file_safe_port(std::string_view port) {
    std::string safe;
    for (const char c : port) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '-' || c == '.';
        // Works byte by byte, so a non-ASCII letter in UTF-8 becomes several underscores, and no
        // path separator is left in the name.
        safe += plain ? c : '_';
    }
    const auto first = safe.find_first_not_of('_');
    // Drops the leading underscores: "/usb/1-2.4" becomes "_usb_1-2.4" and then "usb_1-2.4". A
    // port that is empty or leaves nothing but underscores is called "port".
    return first == std::string::npos ? "port" : safe.substr(first);
}

QByteArray record_json_line(const BoardRecord& record) {
    // Re-reads the indented form, so both forms hold the same content. Compact output has no line
    // breaks, and those inside texts are escaped, so a record takes exactly one line.
    return QJsonDocument::fromJson(record_json(record)).toJson(QJsonDocument::Compact);
}

std::filesystem::path record_file_path(const std::filesystem::path& folder, const BoardRecord& record) {
    // Local time down to the millisecond, widest unit first, so names sort by time within a
    // folder. The clock is read at each call: a caller that needs the path again must keep it.
    const std::string date =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")).toStdString();
    return folder / std::filesystem::u8path(date + "_" + file_safe_port(record.port) + ".json");
}

void write_record_file(const std::filesystem::path& path, const BoardRecord& record) {
    write_whole_file(path, record_json(record));
}

std::filesystem::path write_record(const std::filesystem::path& folder, const BoardRecord& record) {
    // mkpath also creates missing parent folders and succeeds when the folder is already there.
    if (!QDir().mkpath(QString::fromStdString(folder.u8string()))) {
        throw IoError("cannot create the result folder " + folder.u8string());
    }
    // Worked out once and used for both the write and the result, because a second call would give
    // a later time and so another name.
    const std::filesystem::path path = record_file_path(folder, record);
    write_record_file(path, record);
    return path;
}

}  // namespace kuv::engine
