#pragma once

// The DDR and UFS parameter-image sequences, written once over the image exchange of an engine. Each engine
// brings its own exchange (framing, packets, retries, messages) and its own handling of a failed exchange;
// the steps, constants and packet order here are the same for all of them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/kuv_packet.h"
#include "engine/events.h"

namespace kuv::engine {

inline constexpr std::size_t kMaxBlockRead = 16372;      // largest data frame
inline constexpr std::size_t kUfsFirmwareFrame = 12288;  // data frame of the UFS firmware file
inline constexpr std::int64_t kUfsFirmwareImageId = 0xE;
inline constexpr std::string_view kFfuListDir = "ZQ_FFU";
inline constexpr std::string_view kFfuListName = "ffu_list.txt";

// The four return words of an image exchange's CONN_END acknowledgement.
using AckWords = std::array<std::uint32_t, 4>;
// The 16 raw return bytes of an acknowledgement.
using AckBytes = std::array<std::uint8_t, 16>;

// One engine's image exchange as the sequences use it. An exchange that fails either throws (the console
// ends its phase) or returns nothing (the window leaves the failure to its retry loop); the sequence then
// ends at once.
class ImageExchange {
  public:
    virtual ~ImageExchange() = default;
    ImageExchange() = default;
    ImageExchange(const ImageExchange&) = delete;
    ImageExchange& operator=(const ImageExchange&) = delete;

    // Sends bytes [offset, offset + length) of the file at `path` (length 0: to the end of the file) as one
    // image exchange under `image_id`, in data frames of at most `frame_size` bytes. Returns the CONN_END
    // acknowledgement's words.
    virtual std::optional<AckWords> send_file(const std::string& path, std::int64_t offset,
                                              std::int64_t length, std::int64_t image_id,
                                              std::size_t frame_size) = 0;
    // Sends bytes held in memory as one image exchange under `image_id`.
    virtual std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) = 0;
    // Sends MISC `code` and returns the raw return bytes the engine then holds (those of the last
    // acknowledged packet when the device refuses this one).
    virtual AckBytes misc_query(std::int64_t code) = 0;
};

// What a sequence came to.
enum class SequenceResult {
    done,             // every exchange it needed was made, or it had nothing to send
    file_missing,     // the DDR file does not exist (DdrFileMissing was reported); nothing was sent
    exchange_failed,  // an exchange returned nothing; the sequence stopped there
};

struct SequenceContext {
    std::string work_dir;  // the configuration's folder; entry paths are relative to it
    std::string entry_path;
    std::int64_t image_id = 0;
    bool load_ufs_para = false;
};

// The DDR parameter image: first the boot mark and header, then every segment the device asks for in its
// CONN_END acknowledgements, until it asks for offset 0 and length 0.
SequenceResult download_ddr_para(const SequenceContext& context, ImageExchange& exchange, Reporter& reporter);

// The UFS provisioning image built from the entry's XML; when a firmware list has a line for the device's
// UFS identity, that firmware and then the provisioning image once more. Throws the XML reader's failures
// and NumberFormatError for a UFS answer that is not ASCII.
SequenceResult download_ufs_para(const SequenceContext& context, ImageExchange& exchange, Reporter& reporter);

// A download announces its length in a 32-bit field. Throws RangeError naming the image and its size when
// `length` does not fit, so that an engine refuses a larger image before it reads any of it.
void check_announced_length(const std::string& path, std::int64_t length);

// The firmware list's path for a configuration folder: ZQ_FFU and ffu_list.txt joined with the platform's
// separator.
std::string ffu_list_path(const std::string& work_dir);

}  // namespace kuv::engine
