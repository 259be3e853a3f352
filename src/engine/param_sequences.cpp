/*
 * Runs the DDR and UFS parameter downloads as fixed series of steps over an ImageExchange,
 * reporting progress as events. The DDR run is steered by the device: the words returned by one
 * exchange choose the file segment sent by the next. The UFS run sends a payload built from XML,
 * then uses the identity the device reports to pick a firmware file, and sends the payload again
 * after that firmware. An exchange that returns nothing ends either run at once, while exceptions
 * pass through to the caller.
 */
#include "engine/param_sequences.h"

#include <QString>

#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/conf.h"
#include "core/errors.h"
#include "core/platform.h"
#include "core/text_forms.h"
#include "plans/download_plan.h"
#include "plans/ffu_list.h"
#include "plans/ufs_para_img.h"

namespace kuv::engine {
namespace {

constexpr std::int64_t kBootMarkLength = 16;
constexpr std::int64_t kHeaderLengthOffset = 28;  // boot mark + position of the length word in the header

// The header length word; a file shorter than 32 bytes gives it from the bytes that are there.
std::uint32_t read_header_length(const std::string& path) {
    // unique_ptr skips its deleter for a null pointer, so fclose runs only on a file that did
    // open.
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // Not inheritable, as every file of ours (platform::open_file).
    const std::unique_ptr<std::FILE, Closer> in(platform::open_file(std::filesystem::u8path(path), "rb"));
    if (!in) {
        throw IoError("cannot open " + path);
    }
    std::array<char, 4> bytes{};
    // Seeking past the end of a short file can succeed; the read then yields no bytes and the
    // length stays 0.
    const std::size_t got = std::fseek(in.get(), kHeaderLengthOffset, SEEK_SET) == 0
                                ? std::fread(bytes.data(), 1, bytes.size(), in.get())
                                : 0;
    std::uint32_t length = 0;
    // Little-endian: bytes 00 02 00 00 give 512. The cast to uint8_t keeps a byte of 0x80 or more
    // from being sign-extended into the higher bits.
    for (std::size_t i = 0; i < got; ++i) {
        length |= std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    }
    return length;
}

// Device answers are ASCII; a byte above 0x7F is a decoding failure, the zero fill goes.
std::string ascii_text(const std::uint8_t* bytes, std::size_t count) {
    QString text;
    // The whole field is checked before trimming, so a high byte after the text also throws.
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] > 0x7F) {
            throw NumberFormatError("UFS answer byte " + hex_form(bytes[i]) + " at " + std::to_string(i) +
                                    " is not ASCII");
        }
        text.append(QChar(static_cast<ushort>(bytes[i])));
    }
    return trim_unreadable_char(text).toStdString();
}

// One answer carries two fields, vendor in bytes 0 to 7 and version in bytes 8 to 11; the model
// fills all 16 bytes of the second.
UfsIdentity read_ufs_identity(ImageExchange& exchange) {
    UfsIdentity identity;
    const AckBytes vendor_answer = exchange.misc_query(8);
    identity.vendor = ascii_text(vendor_answer.data(), 8);
    identity.version = ascii_text(vendor_answer.data() + 8, 4);
    const AckBytes model_answer = exchange.misc_query(9);
    identity.model = ascii_text(model_answer.data(), 16);
    return identity;
}

}  // namespace

std::string ffu_list_path(const std::string& work_dir) {
    return work_dir + platform::path_separator() + std::string(kFfuListDir) + platform::path_separator() +
           std::string(kFfuListName);
}

SequenceResult download_ddr_para(const SequenceContext& context, ImageExchange& exchange,
                                 Reporter& reporter) {
    reporter.report_at(DdrStarted{}, CallSite{});
    const std::string path = image_file_path(context.work_dir, context.entry_path);
    if (!image_file_size(path)) {
        reporter.report_at(DdrFileMissing{path}, CallSite{});
        return SequenceResult::file_missing;
    }
    const std::uint32_t header_length = read_header_length(path);
    reporter.report_at(DdrHeaderLength{header_length}, CallSite{});

    // At least 16, so the first send never passes length 0, which would mean the whole file. A
    // header length of 512 gives 528: bytes 0 to 527 go first.
    const std::int64_t data_start = kBootMarkLength + header_length;
    std::optional<AckWords> request =
        exchange.send_file(path, 0, data_start, context.image_id, kMaxBlockRead);
    // Offset 0 with a non-zero length is still a request; only both words at zero end the loop.
    // Offsets count from data_start: with data_start 528, a request for offset 4096 reads from
    // file position 4624.
    while (request && ((*request)[0] != 0 || (*request)[1] != 0)) {
        const std::uint32_t offset = (*request)[0];
        const std::uint32_t length = (*request)[1];
        reporter.report_at(DdrSegmentRequested{offset, length}, CallSite{});
        request = exchange.send_file(path, data_start + offset, length, context.image_id, kMaxBlockRead);
    }
    if (!request) {
        return SequenceResult::exchange_failed;
    }
    reporter.report_at(DdrFinished{}, CallSite{});
    return SequenceResult::done;
}

SequenceResult download_ufs_para(const SequenceContext& context, ImageExchange& exchange,
                                 Reporter& reporter) {
    if (!context.load_ufs_para) {
        reporter.report_at(UfsSkipped{UfsSkip::switched_off}, CallSite{});
        return SequenceResult::done;
    }
    UfsParaXmlParser parser;
    parser.parse_xml(image_file_path(context.work_dir, context.entry_path));
    // Sent before the firmware list is looked for, so the device gets it even when no firmware
    // follows.
    if (!exchange.send_content(parser.gen_payload(), context.image_id)) {
        return SequenceResult::exchange_failed;
    }

    const std::string list_path = ffu_list_path(context.work_dir);
    if (!image_file_size(list_path)) {
        reporter.report_at(UfsSkipped{UfsSkip::no_firmware_list}, CallSite{});
        return SequenceResult::done;
    }
    FfuListParser firmware_list;
    firmware_list.parse_file(list_path);

    // Queried only once a list has been parsed, since the identity serves only to search it.
    const UfsIdentity identity = read_ufs_identity(exchange);
    reporter.report_at(identity, CallSite{});
    const std::string firmware =
        firmware_list.find_ffu_file(identity.vendor, identity.model, identity.version);
    if (firmware.empty()) {
        reporter.report_at(UfsSkipped{UfsSkip::no_matching_firmware}, CallSite{});
        return SequenceResult::done;
    }
    const std::string firmware_path =
        resolve_plan_path(context.work_dir, std::string(kFfuListDir) + "/" + firmware);
    // Offset 0 and length 0 send the whole file, under the firmware's own image id and frame size
    // instead of the entry's.
    if (!exchange.send_file(firmware_path, 0, 0, kUfsFirmwareImageId, kUfsFirmwareFrame)) {
        return SequenceResult::exchange_failed;
    }
    if (!exchange.send_content(parser.gen_payload(), context.image_id)) {
        return SequenceResult::exchange_failed;
    }
    return SequenceResult::done;
}

void check_announced_length(const std::string& path, std::int64_t length) {
    // 4294967295 itself passes; 4294967296 is the first length refused. The limit is widened to 64
    // bits so the comparison stays signed.
    if (length > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        throw RangeError("image " + path + " is " + std::to_string(length) +
                         " bytes, more than the 4294967295 bytes a download can announce");
    }
}

}  // namespace kuv::engine
