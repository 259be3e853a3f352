/*
 * Turns a scenario's JSON text into a Scenario. Parsing starts from a full set of built-in answers
 * and lays the file's settings over them, so a key left out keeps its default. Each larger section
 * has a function that takes the JSON value and writes into the scenario or returns a finished
 * piece; all of them fetch values through one Reader, which checks type and range and throws
 * ScenarioError with the place in the tree. The first error ends the parse, so a caller never gets
 * a half-filled scenario. Order matters where settings share an answer: later ones overwrite
 * earlier ones.
 */
#include "sim/scenario.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace kuv::sim {
namespace {

// Codes under which the defaults and the named settings store their 16-byte answers in
// Scenario::misc. The misc table of a scenario may use these and any other 32-bit code.
constexpr std::uint32_t kMiscLpcore = 1;
constexpr std::uint32_t kMiscKozo = 2;
constexpr std::uint32_t kMiscSocId = 3;
constexpr std::uint32_t kMiscRandom = 4;
constexpr std::uint32_t kMiscUfsVendor = 8;
constexpr std::uint32_t kMiscUfsModel = 9;
constexpr std::uint32_t kMiscDieIdHigh = 11;
constexpr std::uint32_t kMiscDieIdLow = 12;

// Vendor and version share one answer: bytes 0 to 7 hold the vendor, 8 to 11 the version, and the
// last four stay zero. The model has an answer of its own and may fill all 16 bytes.
constexpr std::size_t kUfsVendorLen = 8;
constexpr std::size_t kUfsVersionLen = 4;
constexpr std::size_t kUfsModelLen = 16;

std::string to_std(const QString& text) {
    return text.toStdString();
}

// Walks the JSON tree and knows where it is, so that every error names the file and the key.
class Reader {
  public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // An empty key stands for the document as a whole and drops the key part of the message. Since
    // this never returns, the checks below can go on after it as if the value were good.
    [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
        throw ScenarioError("scenario " + source_ + ": " + (key.empty() ? "" : key + ": ") + problem);
    }

    // A key that is absent reaches these typed getters as an undefined value, which fails the type
    // check like any wrong type. Callers therefore ask whether an optional key is there before
    // they read it.
    const QJsonObject object(const QJsonValue& value, const std::string& key) const {
        if (!value.isObject()) {
            fail(key, "expected an object");
        }
        return value.toObject();
    }

    const QJsonArray array(const QJsonValue& value, const std::string& key) const {
        if (!value.isArray()) {
            fail(key, "expected an array");
        }
        return value.toArray();
    }

    std::string text(const QJsonValue& value, const std::string& key) const {
        if (!value.isString()) {
            fail(key, "expected a string");
        }
        return to_std(value.toString());
    }

    bool boolean(const QJsonValue& value, const std::string& key) const {
        if (!value.isBool()) {
            fail(key, "expected true or false");
        }
        return value.toBool();
    }

    // A JSON integer, or a string holding a decimal number or "0x" and hexadecimal digits.
    std::uint64_t number(const QJsonValue& value, const std::string& key, std::uint64_t max) const {
        std::uint64_t result = 0;
        if (value.isDouble()) {
            const double number = value.toDouble();
            // 9007199254740992 is 2 to the power of 53, the point up to which a double holds each
            // whole number exactly. Larger values have to be written as strings, which are parsed
            // as 64-bit integers. 1.5 and -1 are refused here too.
            if (number < 0 || std::floor(number) != number || number > 9007199254740992.0) {
                fail(key, "expected a whole number of 0 or more");
            }
            result = static_cast<std::uint64_t>(number);
        } else if (value.isString()) {
            const QString written = value.toString().trimmed();
            bool ok = false;
            // The prefix is cut off before the digits are parsed in base 16: "0x1F" gives 31. A
            // lone "0x" leaves nothing to parse, so ok stays false and the value is refused.
            if (written.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) {
                result = written.mid(2).toULongLong(&ok, 16);
            } else {
                result = written.toULongLong(&ok, 10);
            }
            if (!ok) {
                fail(key,
                     "\"" + to_std(written) + "\" is not a number (decimal, or 0x and hexadecimal digits)");
            }
        } else {
            fail(key, "expected a number");
        }
        // The limit is tested on the full 64-bit value, before callers narrow it. Without this,
        // 4294967296 read as a 32-bit number would silently become 0.
        if (result > max) {
            fail(key, std::to_string(result) + " is larger than " + std::to_string(max));
        }
        return result;
    }

    std::uint32_t u32(const QJsonValue& value, const std::string& key) const {
        return static_cast<std::uint32_t>(number(value, key, std::numeric_limits<std::uint32_t>::max()));
    }

    std::chrono::milliseconds millis(const QJsonValue& value, const std::string& key) const {
        // A day is far more than any test or demo waits; a larger value is a typo.
        return std::chrono::milliseconds(number(value, key, 24ULL * 3600 * 1000));
    }

    // Hexadecimal digits, optionally separated by blanks.
    Bytes hex_bytes(const QJsonValue& value, const std::string& key, std::size_t max_size) const {
        QString digits = QString::fromStdString(text(value, key));
        digits.remove(QLatin1Char(' '));
        // fromHex skips characters it does not know instead of reporting them, so the digits are
        // checked first. "EE 01 ff" loses its blanks and gives three bytes; "EE 0" has an odd
        // number of digits and is refused. An empty string passes and gives no bytes.
        const bool all_hex = std::all_of(digits.begin(), digits.end(), [](QChar c) {
            return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
        });
        if (!all_hex || digits.size() % 2 != 0) {
            fail(key, "expected pairs of hexadecimal digits");
        }
        const QByteArray parsed = QByteArray::fromHex(digits.toLatin1());
        // The limit counts decoded bytes, not digits, because callers copy the result into buffers
        // of that size.
        if (static_cast<std::size_t>(parsed.size()) > max_size) {
            fail(key, "holds " + std::to_string(parsed.size()) + " bytes, at most " +
                          std::to_string(max_size) + " are allowed");
        }
        return Bytes(parsed.begin(), parsed.end());
    }

    std::string ascii(const QJsonValue& value, const std::string& key, std::size_t max_size) const {
        const std::string written = text(value, key);
        for (const char c : written) {
            // The cast matters where char is signed: a byte of 0x80 or more would be negative
            // there and pass the comparison. With ASCII assured, the size below is both the number
            // of bytes and the number of characters.
            if (static_cast<unsigned char>(c) > 0x7F) {
                fail(key, "must be ASCII");
            }
        }
        if (written.size() > max_size) {
            fail(key, "\"" + written + "\" is longer than " + std::to_string(max_size) + " characters");
        }
        return written;
    }

    // Without this check a misspelt key would go unnoticed and its default would stay in force.
    // The key "comment" is accepted in each object checked here, with a value of any type, so that
    // scenario files can carry notes.
    void only_keys(const QJsonObject& object, const std::string& key,
                   const std::set<QString>& allowed) const {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (allowed.count(it.key()) == 0 && it.key() != QStringLiteral("comment")) {
                fail(join(key, it.key()), "unknown key");
            }
        }
    }

    // The top level has an empty key, so its children are named without a leading dot: "ufs"
    // there, and "ufs.vendor" one level down.
    static std::string join(const std::string& key, const QString& child) {
        return key.empty() ? to_std(child) : key + "." + to_std(child);
    }
    // Positions count from 0, as in JSON paths: the third fault is "faults[2]".
    static std::string index(const std::string& key, int position) {
        return key + "[" + std::to_string(position) + "]";
    }

  private:
    std::string source_;
};

// Copies without a bounds check or a terminating zero: offset plus text size must not exceed 16.
// Callers keep to this by limiting the text through Reader::ascii first. Bytes after the text keep
// their old content, so the array has to be cleared beforehand.
void put_text(std::array<std::uint8_t, 16>& raw, std::size_t offset, const std::string& text) {
    std::memcpy(raw.data() + offset, text.data(), text.size());
}

// Takes the whole field and then cuts it at the first zero byte. A text that fills its field has
// no zero; find then returns npos and substr keeps all of it.
std::string raw_text(const std::array<std::uint8_t, 16>& raw, std::size_t offset, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(raw.data() + offset), size);
    return text.substr(0, text.find('\0'));
}

void read_ufs(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    const std::string key = "ufs";
    const QJsonObject ufs = reader.object(value, key);
    reader.only_keys(ufs, key,
                     {QStringLiteral("vendor"), QStringLiteral("version"), QStringLiteral("model")});
    auto& identity = scenario.misc[kMiscUfsVendor];
    // Vendor and version are read back before the shared answer is rebuilt, so that giving one of
    // them keeps the other. With the defaults, {"version": "0200"} leaves "KUVSIM" in bytes 0 to 5
    // and puts "0200" in bytes 8 to 11.
    std::string vendor = raw_text(identity, 0, kUfsVendorLen);
    std::string version = raw_text(identity, kUfsVendorLen, kUfsVersionLen);
    if (ufs.contains(QStringLiteral("vendor"))) {
        vendor = reader.ascii(ufs.value(QStringLiteral("vendor")), key + ".vendor", kUfsVendorLen);
    }
    if (ufs.contains(QStringLiteral("version"))) {
        version = reader.ascii(ufs.value(QStringLiteral("version")), key + ".version", kUfsVersionLen);
    }
    // Clearing first removes the tail of a longer old text: "AB" written over "KUVSIM" would
    // otherwise read back as "ABVSIM".
    identity = {};
    put_text(identity, 0, vendor);
    put_text(identity, kUfsVendorLen, version);
    if (ufs.contains(QStringLiteral("model"))) {
        auto& model = scenario.misc[kMiscUfsModel];
        model = {};
        put_text(model, 0, reader.ascii(ufs.value(QStringLiteral("model")), key + ".model", kUfsModelLen));
    }
}

// The six words do not fit one 16-byte answer, so the first four go into one and the last two into
// the other, followed by two zero words. Exactly six are required; a partial die id is not merged
// with the default.
void read_die_id(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    const QJsonArray words = reader.array(value, "die_id");
    if (words.size() != 6) {
        reader.fail("die_id", "expected 6 words, got " + std::to_string(words.size()));
    }
    std::array<std::uint32_t, 6> die_id{};
    for (int i = 0; i < 6; ++i) {
        die_id[static_cast<std::size_t>(i)] = reader.u32(words.at(i), Reader::index("die_id", i));
    }
    scenario.misc[kMiscDieIdHigh] = words_to_raw({die_id[0], die_id[1], die_id[2], die_id[3]});
    scenario.misc[kMiscDieIdLow] = words_to_raw({die_id[4], die_id[5], 0, 0});
}

std::array<std::uint8_t, 16> read_misc_answer(const Reader& reader, const QJsonValue& value,
                                              const std::string& key) {
    const QJsonObject answer = reader.object(value, key);
    reader.only_keys(answer, key, {QStringLiteral("words"), QStringLiteral("bytes"), QStringLiteral("text")});
    // A comment does not count as an answer: {"text": "A", "comment": "x"} has two keys, less one
    // makes 1. Unknown keys are already refused, so the one key left is words, bytes or text, and
    // the last branch below can take text for granted.
    if (answer.size() - (answer.contains(QStringLiteral("comment")) ? 1 : 0) != 1) {
        reader.fail(key, "give exactly one of words, bytes or text");
    }
    std::array<std::uint8_t, 16> raw{};
    if (answer.contains(QStringLiteral("words"))) {
        const std::string words_key = key + ".words";
        const QJsonArray words = reader.array(answer.value(QStringLiteral("words")), words_key);
        // This has to come before the loop, which uses the position as an index into an array of
        // four.
        if (words.size() > 4) {
            reader.fail(words_key, "an answer holds at most 4 words");
        }
        // Words left out stay zero: [1] becomes the byte 01 followed by fifteen zero bytes.
        std::array<std::uint32_t, 4> values{};
        for (int i = 0; i < words.size(); ++i) {
            values[static_cast<std::size_t>(i)] = reader.u32(words.at(i), Reader::index(words_key, i));
        }
        raw = words_to_raw(values);
    } else if (answer.contains(QStringLiteral("bytes"))) {
        // The limit of raw.size() guarantees that the copy below fits; a shorter answer is padded
        // with zeros.
        const Bytes bytes =
            reader.hex_bytes(answer.value(QStringLiteral("bytes")), key + ".bytes", raw.size());
        std::copy(bytes.begin(), bytes.end(), raw.begin());
    } else {
        put_text(raw, 0, reader.ascii(answer.value(QStringLiteral("text")), key + ".text", raw.size()));
    }
    return raw;
}

void read_misc(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    const QJsonObject table = reader.object(value, "misc");
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it.key() == QStringLiteral("comment")) {
            continue;
        }
        const std::string key = Reader::join("misc", it.key());
        // JSON keys are strings, so the code is wrapped as a value and read by the usual number
        // rules: "11" and "0x0B" name the same answer. An entry replaces the whole 16 bytes stored
        // under its code, defaults included.
        const std::uint32_t code = reader.u32(QJsonValue(it.key()), key);
        scenario.misc[code] = read_misc_answer(reader, it.value(), key);
    }
}

// Reads the image id and the list of offset and length pairs. The plan is stored in the scenario
// only when the whole section has been read.
void read_ddr(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    const QJsonObject ddr = reader.object(value, "ddr");
    reader.only_keys(ddr, "ddr", {QStringLiteral("image_id"), QStringLiteral("requests")});
    if (!ddr.contains(QStringLiteral("image_id"))) {
        reader.fail("ddr.image_id", "missing");
    }
    DdrPlan plan;
    plan.image_id = reader.u32(ddr.value(QStringLiteral("image_id")), "ddr.image_id");
    const QJsonArray requests = reader.array(ddr.value(QStringLiteral("requests")), "ddr.requests");
    bool ended = false;
    for (int i = 0; i < requests.size(); ++i) {
        const std::string key = Reader::index("ddr.requests", i);
        if (ended) {
            reader.fail(key, "follows the request 0, 0 that ends the sequence");
        }
        const QJsonObject request = reader.object(requests.at(i), key);
        reader.only_keys(request, key, {QStringLiteral("offset"), QStringLiteral("length")});
        const std::uint32_t offset = reader.u32(request.value(QStringLiteral("offset")), key + ".offset");
        const std::uint32_t length = reader.u32(request.value(QStringLiteral("length")), key + ".length");
        // Only a pair of two zeros ends the sequence; offset 0 with length 64 is an ordinary
        // request. The ending pair is not stored and may be left out: (0, 64), (64, 64), (0, 0)
        // gives the same plan of two requests as the first two pairs alone. Anything after it is
        // an error.
        ended = offset == 0 && length == 0;
        if (!ended) {
            plan.requests.emplace_back(offset, length);
        }
    }
    scenario.ddr = plan;
}

// Compares the name with to_string of the values 1 to 7, so the spelling accepted here follows
// that function. A packet type with a higher value would need a higher bound to be found.
std::optional<PacketType> packet_type_named(const std::string& name) {
    for (int value = 1; value <= 7; ++value) {
        const auto type = static_cast<PacketType>(value);
        if (to_string(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::uint8_t read_reason(const Reader& reader, const QJsonValue& value, const std::string& key) {
    if (value.isString()) {
        const std::string text = to_std(value.toString());
        // A reason's code is its position in nak_info. The texts are tried first, so one that
        // starts with a digit would still match; otherwise a leading digit sends the string on to
        // the number parser, where "0x10" gives 16.
        for (std::size_t reason = 0; reason < nak_info.size(); ++reason) {
            if (nak_info[reason] == text) {
                return static_cast<std::uint8_t>(reason);
            }
        }
        const bool numeric = !text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) != 0);
        if (!numeric) {
            reader.fail(key, "unknown NAK reason \"" + text +
                                 "\" (give a reason text such as \"error crc\", or a number up to 255)");
        }
    }
    return static_cast<std::uint8_t>(reader.number(value, key, 255));
}

// Built on the first call and shared afterwards. A new action needs an entry here, a case in
// read_fault, and its name in the message for unknown actions.
const std::map<QString, FaultAction>& fault_actions() {
    static const std::map<QString, FaultAction> actions = {
        {QStringLiteral("nak"), FaultAction::Nak},
        {QStringLiteral("silent"), FaultAction::Silent},
        {QStringLiteral("garbage"), FaultAction::Garbage},
        {QStringLiteral("ack_extra"), FaultAction::AckExtra},
        {QStringLiteral("slow"), FaultAction::Slow},
        {QStringLiteral("unplug"), FaultAction::Unplug},
        {QStringLiteral("short"), FaultAction::Short},
        {QStringLiteral("unplug_after"), FaultAction::UnplugAfter},
    };
    return actions;
}

// A device's index, 0 to 63 (the simulator plays at most 64 devices).
int read_device_index(const Reader& reader, const QJsonValue& value, const std::string& key) {
    return static_cast<int>(reader.number(value, key, 63));
}

// Reads the action first, then the settings that narrow down where the fault applies, then how
// often, and last the values that belong to the action. Settings left out keep the value a new
// Fault starts with.
Fault read_fault(const Reader& reader, const QJsonValue& value, const std::string& key) {
    const QJsonObject object = reader.object(value, key);
    reader.only_keys(
        object, key,
        {QStringLiteral("type"), QStringLiteral("image_id"), QStringLiteral("misc_code"),
         QStringLiteral("nth"), QStringLiteral("times"), QStringLiteral("every"), QStringLiteral("action"),
         QStringLiteral("reason"), QStringLiteral("bytes"), QStringLiteral("delay_ms"),
         QStringLiteral("device"), QStringLiteral("board"), QStringLiteral("length")});
    Fault fault;
    // These shorten the lookups below. field gives an undefined value for a missing key, which the
    // reader rejects, so has comes first for anything optional.
    const auto field = [&](const char* name) { return object.value(QLatin1String(name)); };
    const auto has = [&](const char* name) { return object.contains(QLatin1String(name)); };
    const auto sub = [&](const char* name) { return key + "." + name; };

    if (!has("action")) {
        reader.fail(sub("action"), "missing");
    }
    const std::string action = reader.text(field("action"), sub("action"));
    const auto found = fault_actions().find(QString::fromStdString(action));
    if (found == fault_actions().end()) {
        reader.fail(sub("action"),
                    "unknown action \"" + action +
                        "\" (nak, silent, garbage, ack_extra, slow, short, unplug or unplug_after)");
    }
    fault.action = found->second;

    // Leaving out the type and writing "any" mean the same: fault.type is not set.
    const std::string type = has("type") ? reader.text(field("type"), sub("type")) : "any";
    if (type != "any") {
        fault.type = packet_type_named(type);
        if (!fault.type) {
            reader.fail(sub("type"), "unknown packet type \"" + type +
                                         "\" (CONN_START, DL_INFO, DL_DATA, "
                                         "CONN_END, CONN_ABORT, DL_AUTH, MISC or any)");
        }
    }
    if (has("image_id")) {
        fault.image_id = reader.u32(field("image_id"), sub("image_id"));
    }
    if (has("misc_code")) {
        fault.misc_code = reader.u32(field("misc_code"), sub("misc_code"));
    }
    if (has("board")) {
        fault.board = static_cast<int>(reader.number(field("board"), sub("board"), 100000));
    }
    if (has("device")) {
        fault.device = read_device_index(reader, field("device"), sub("device"));
    }

    const bool every = has("every") && reader.boolean(field("every"), sub("every"));
    // Equal means both or neither was given, and both cases are errors. "every": true without nth
    // compares true with false and passes; "every": false counts as not given and still needs nth.
    if (every == has("nth")) {
        reader.fail(key,
                    "give either nth (the first packet it applies to, counted from 1) or \"every\": true");
    }
    if (has("nth")) {
        fault.nth = reader.u32(field("nth"), sub("nth"));
        if (fault.nth == 0) {
            reader.fail(sub("nth"), "packets are counted from 1");
        }
    }
    if (has("times")) {
        fault.times = reader.u32(field("times"), sub("times"));
        // The test above leaves either every or nth, so refusing every here is enough to tie times
        // to nth.
        if (fault.times == 0 || every) {
            reader.fail(sub("times"), "must be 1 or more, and only goes with nth");
        }
    }

    // nak and slow cannot work without their value and insist on it, while garbage, ack_extra and
    // short have a fallback. There is no default case, so compilers that check enum switches can
    // point out an action added without one.
    switch (fault.action) {
        case FaultAction::Nak:
            if (!has("reason")) {
                reader.fail(sub("reason"), "missing: a nak needs a reason");
            }
            fault.reason = read_reason(reader, field("reason"), sub("reason"));
            break;
        case FaultAction::Slow:
            if (!has("delay_ms")) {
                reader.fail(sub("delay_ms"), "missing: a slow answer needs a delay");
            }
            fault.delay = reader.millis(field("delay_ms"), sub("delay_ms"));
            break;
        case FaultAction::Garbage:
            // The fallback is as long as an ACK, with each byte 0xEE. Bytes given in the scenario
            // may be up to Packet::max_data_len long.
            fault.bytes = has("bytes") ? reader.hex_bytes(field("bytes"), sub("bytes"), Packet::max_data_len)
                                       : Bytes(Packet::ack_size, 0xEE);
            break;
        case FaultAction::AckExtra:
            fault.bytes = has("bytes") ? reader.hex_bytes(field("bytes"), sub("bytes"), Packet::max_data_len)
                                       : Bytes(3, 0x00);
            break;
        case FaultAction::Short:
            if (has("length")) {
                // Shorter than a NAK, so that no cut answer is mistaken for a whole one.
                fault.length = reader.number(field("length"), sub("length"), Packet::nak_size - 1);
                if (fault.length == 0) {
                    reader.fail(sub("length"), "a short answer keeps 1 byte or more (silent keeps none)");
                }
            }
            break;
        case FaultAction::Silent:
        case FaultAction::Unplug:
        case FaultAction::UnplugAfter:
            break;
    }
    const bool reason_used = fault.action == FaultAction::Nak;
    const bool bytes_used = fault.action == FaultAction::Garbage || fault.action == FaultAction::AckExtra;
    const bool delay_used = fault.action == FaultAction::Slow;
    const bool length_used = fault.action == FaultAction::Short;
    // A value the chosen action would not use is an error rather than being ignored: slow together
    // with bytes has bytes set but bytes_used false, and fails here.
    if ((has("reason") && !reason_used) || (has("bytes") && !bytes_used) ||
        (has("delay_ms") && !delay_used) || (has("length") && !length_used)) {
        reader.fail(key,
                    "reason goes only with nak, bytes with garbage or ack_extra, delay_ms with slow, length "
                    "with short");
    }
    return fault;
}

// Accepts the string "never" or an object with exactly one trigger. Any other string, and any
// other type, ends in the message about the expected forms.
void read_reboot(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    if (value.isString() && value.toString() == QStringLiteral("never")) {
        scenario.reboot = {RebootTrigger::Kind::Never, 0, {}};
        return;
    }
    if (!value.isObject()) {
        reader.fail("reboot", "expected \"never\", {\"after_image\": id} or {\"idle_ms\": time}");
    }
    const QJsonObject reboot = value.toObject();
    reader.only_keys(reboot, "reboot", {QStringLiteral("after_image"), QStringLiteral("idle_ms")});
    const bool after_image = reboot.contains(QStringLiteral("after_image"));
    // Both sides are equal when both keys or neither is present. Past this check, no after_image
    // means that idle_ms is there, so the else branch can read it unchecked.
    if (after_image == reboot.contains(QStringLiteral("idle_ms"))) {
        reader.fail("reboot", "give either after_image or idle_ms");
    }
    if (after_image) {
        // The fields are the kind, the image id and the idle time; the one that does not belong to
        // the kind stays zero. An after_image of "0x10" gives image id 16 and no time.
        scenario.reboot = {RebootTrigger::Kind::AfterImage,
                           reader.u32(reboot.value(QStringLiteral("after_image")), "reboot.after_image"),
                           {}};
    } else {
        scenario.reboot = {RebootTrigger::Kind::Idle, 0,
                           reader.millis(reboot.value(QStringLiteral("idle_ms")), "reboot.idle_ms")};
    }
}

// Each element is checked by itself, so an error names its position, such as
// "fastboot.fail_partitions[1]". An empty array is allowed and gives no names.
std::vector<std::string> read_names(const Reader& reader, const QJsonValue& value, const std::string& key) {
    std::vector<std::string> names;
    const QJsonArray array = reader.array(value, key);
    for (int i = 0; i < array.size(); ++i) {
        names.push_back(reader.text(array.at(i), Reader::index(key, i)));
    }
    return names;
}

void read_fastboot(const Reader& reader, const QJsonValue& value, Scenario& scenario) {
    const QJsonObject fastboot = reader.object(value, "fastboot");
    reader.only_keys(
        fastboot, "fastboot",
        {QStringLiteral("fail_partitions"), QStringLiteral("fail_commands"), QStringLiteral("vars"),
         QStringLiteral("max_download_size"), QStringLiteral("fail_devices"), QStringLiteral("fail_boards")});
    // Settings are written straight into the scenario's fastboot part. Devices, boards and
    // variables are added to what is already there, while the partition and command lists replace
    // it.
    auto& behaviour = scenario.fastboot;
    if (fastboot.contains(QStringLiteral("fail_devices"))) {
        const QJsonArray devices =
            reader.array(fastboot.value(QStringLiteral("fail_devices")), "fastboot.fail_devices");
        for (int i = 0; i < devices.size(); ++i) {
            behaviour.fail_devices.push_back(
                read_device_index(reader, devices.at(i), Reader::index("fastboot.fail_devices", i)));
        }
    }
    if (fastboot.contains(QStringLiteral("fail_boards"))) {
        const QJsonArray boards =
            reader.array(fastboot.value(QStringLiteral("fail_boards")), "fastboot.fail_boards");
        for (int i = 0; i < boards.size(); ++i) {
            // The bound of 100000 makes the narrowing to int lossless; a fault's board has the
            // same bound.
            behaviour.fail_boards.push_back(static_cast<int>(
                reader.number(boards.at(i), Reader::index("fastboot.fail_boards", i), 100000)));
        }
    }
    if (fastboot.contains(QStringLiteral("fail_partitions"))) {
        behaviour.fail_partitions =
            read_names(reader, fastboot.value(QStringLiteral("fail_partitions")), "fastboot.fail_partitions");
    }
    if (fastboot.contains(QStringLiteral("fail_commands"))) {
        behaviour.fail_commands =
            read_names(reader, fastboot.value(QStringLiteral("fail_commands")), "fastboot.fail_commands");
    }
    if (fastboot.contains(QStringLiteral("vars"))) {
        const QJsonObject vars = reader.object(fastboot.value(QStringLiteral("vars")), "fastboot.vars");
        // The names are free, so there is no check for unknown keys, and "comment" becomes a
        // variable here like any other. Values must be strings: a number has to be written in
        // quotes.
        for (auto it = vars.begin(); it != vars.end(); ++it) {
            behaviour.vars[to_std(it.key())] =
                reader.text(it.value(), Reader::join("fastboot.vars", it.key()));
        }
    }
    if (fastboot.contains(QStringLiteral("max_download_size"))) {
        // The download is held in memory; 1 GiB is plenty for a simulator.
        behaviour.max_download_size = reader.number(fastboot.value(QStringLiteral("max_download_size")),
                                                    "fastboot.max_download_size", 1ULL << 30);
        if (behaviour.max_download_size == 0) {
            reader.fail("fastboot.max_download_size", "must be more than 0");
        }
    }
}

}  // namespace

// Stores each word with its lowest byte first, whatever the byte order of the machine: 0x4B555653
// becomes 53 56 55 4B. Byte 2 of word 1 lands at 4 * 1 + 2 = 6.
std::array<std::uint8_t, 16> words_to_raw(const std::array<std::uint32_t, 4>& words) {
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t byte = 0; byte < 4; ++byte) {
            raw[4 * i + byte] = static_cast<std::uint8_t>((words[i] >> (8 * byte)) & 0xFFU);
        }
    }
    return raw;
}

// The answers a device gives when the scenario does not set them. They are constants, so two runs
// without settings answer alike. read_ufs relies on the vendor entry made here when only one of
// vendor and version is given.
Scenario default_scenario() {
    Scenario scenario;
    scenario.misc[kMiscLpcore] = words_to_raw({0, 0, 0, 0});
    scenario.misc[kMiscKozo] = words_to_raw({0, 0, 0, 0});
    scenario.misc[kMiscSocId] = words_to_raw({0x4B555653, 0x494D0001, 0x00000000, 0x00000001});
    scenario.misc[kMiscRandom] = words_to_raw({0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834});
    std::array<std::uint8_t, 16> vendor{};
    // "KUVSIM" fills bytes 0 to 5 and "0100" bytes 8 to 11; the zeros between them end the vendor
    // text when it is read back.
    put_text(vendor, 0, "KUVSIM");
    put_text(vendor, kUfsVendorLen, "0100");
    scenario.misc[kMiscUfsVendor] = vendor;
    std::array<std::uint8_t, 16> model{};
    put_text(model, 0, "SIMUFS-128G");
    scenario.misc[kMiscUfsModel] = model;
    scenario.misc[kMiscDieIdHigh] = words_to_raw({0x4B555600, 0x11111111, 0x22222222, 0x33333333});
    scenario.misc[kMiscDieIdLow] = words_to_raw({0x44444444, 0x00000000, 0, 0});
    return scenario;
}

// `source` only serves to name the scenario in messages; nothing is opened here. Syntax is checked
// first, then the top-level keys, then the values one section at a time.
Scenario parse_scenario(const QByteArray& json, const std::string& source) {
    const Reader reader(source);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Has to come before the object check: a failed parse gives an empty document, which would be
    // reported as not being an object, without the offset of the mistake.
    if (error.error != QJsonParseError::NoError) {
        reader.fail("", "not valid JSON at offset " + std::to_string(error.offset) + ": " +
                            to_std(error.errorString()));
    }
    if (!document.isObject()) {
        reader.fail("", "expected a JSON object at the top");
    }
    const QJsonObject top = document.object();
    // A new top-level setting has to be named here as well as read below, or scenarios that use it
    // are refused.
    reader.only_keys(
        top, "",
        {QStringLiteral("die_id"), QStringLiteral("die_id_per_device"), QStringLiteral("ufs"),
         QStringLiteral("misc"), QStringLiteral("unknown_misc"), QStringLiteral("auth_flag"),
         QStringLiteral("ddr"), QStringLiteral("faults"), QStringLiteral("reboot"),
         QStringLiteral("boot_delay_ms"), QStringLiteral("plug_delay_ms"), QStringLiteral("plug_interval_ms"),
         QStringLiteral("boards_per_device"), QStringLiteral("replug_delay_ms"),
         QStringLiteral("pulled_after_ms"), QStringLiteral("packet_timeout_ms"),
         QStringLiteral("resync_quiet_ms"), QStringLiteral("fastboot")});
    Scenario scenario = default_scenario();
    const auto value = [&](const char* name) { return top.value(QLatin1String(name)); };
    const auto has = [&](const char* name) { return top.contains(QLatin1String(name)); };

    if (has("die_id")) {
        read_die_id(reader, value("die_id"), scenario);
    }
    if (has("die_id_per_device")) {
        scenario.die_id_per_device = reader.boolean(value("die_id_per_device"), "die_id_per_device");
    }
    if (has("ufs")) {
        read_ufs(reader, value("ufs"), scenario);
    }
    // The misc table comes last among the answers: a code given there wins over die_id and ufs.
    if (has("misc")) {
        read_misc(reader, value("misc"), scenario);
    }
    if (has("unknown_misc")) {
        const std::string answer = reader.text(value("unknown_misc"), "unknown_misc");
        if (answer != "nak" && answer != "ack") {
            reader.fail("unknown_misc", "expected \"nak\" or \"ack\"");
        }
        // The text is known to be "nak" or "ack" by now, so false stands for "nak".
        scenario.ack_unknown_misc = answer == "ack";
    }
    if (has("auth_flag")) {
        scenario.auth_flag = reader.u32(value("auth_flag"), "auth_flag");
    }
    if (has("ddr")) {
        read_ddr(reader, value("ddr"), scenario);
    }
    if (has("faults")) {
        const QJsonArray faults = reader.array(value("faults"), "faults");
        for (int i = 0; i < faults.size(); ++i) {
            // Faults are stored in the order of the file, each checked completely before the next
            // one is read.
            scenario.faults.push_back(read_fault(reader, faults.at(i), Reader::index("faults", i)));
        }
    }
    if (has("reboot")) {
        read_reboot(reader, value("reboot"), scenario);
    }
    // The times here and below share one rule: whole milliseconds from 0 to 86400000, which is one
    // day. Zero is accepted, and a time left out keeps its default.
    if (has("boot_delay_ms")) {
        scenario.boot_delay = reader.millis(value("boot_delay_ms"), "boot_delay_ms");
    }
    if (has("plug_delay_ms")) {
        scenario.plug_delay = reader.millis(value("plug_delay_ms"), "plug_delay_ms");
    }
    if (has("pulled_after_ms")) {
        scenario.pulled_after = reader.millis(value("pulled_after_ms"), "pulled_after_ms");
    }
    if (has("boards_per_device")) {
        scenario.boards_per_device =
            static_cast<int>(reader.number(value("boards_per_device"), "boards_per_device", 100000));
        // Negative numbers are already refused by number(), so only zero is left to rule out.
        if (scenario.boards_per_device == 0) {
            reader.fail("boards_per_device", "must be 1 or more");
        }
    }
    if (has("replug_delay_ms")) {
        scenario.replug_delay = reader.millis(value("replug_delay_ms"), "replug_delay_ms");
    }
    if (has("plug_interval_ms")) {
        scenario.plug_interval = reader.millis(value("plug_interval_ms"), "plug_interval_ms");
    }
    if (has("packet_timeout_ms")) {
        scenario.packet_timeout = reader.millis(value("packet_timeout_ms"), "packet_timeout_ms");
    }
    if (has("resync_quiet_ms")) {
        scenario.resync_quiet = reader.millis(value("resync_quiet_ms"), "resync_quiet_ms");
    }
    if (has("fastboot")) {
        read_fastboot(reader, value("fastboot"), scenario);
    }
    return scenario;
}

// A file that cannot be opened raises the same ScenarioError as bad content, so callers need only
// one handler. The path is passed on as the source, so that later messages name the file.
Scenario load_scenario(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw ScenarioError("scenario " + path + ": cannot read it: " + to_std(file.errorString()));
    }
    return parse_scenario(file.readAll(), path);
}

}  // namespace kuv::sim
