#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/downloader.h"
#include "core/errors.h"
#include "core/kuv_packet.h"
#include "device/device_io.h"
#include "plans/download_plan.h"

namespace kuv::cli {

// The serial phase failed on the channel or on a file it had to read: the session ends with status 3. what()
// is what the session prints after "error: serial operation fail!!!" — empty for the phase's own failures,
// whose cause has already been printed; context() says where it happened, for the log.
class SerialPhaseError : public IoError {
  public:
    explicit SerialPhaseError(std::string context, std::string printed = {})
        : IoError(printed), context_(std::move(context)) {}
    const std::string& context() const noexcept { return context_; }

  private:
    std::string context_;
};

// Session properties the phase reads.
struct DlProps {
    bool load_ufs_para = false;
};

// The prepared image: the length announced to the device and one byte string per data packet.
struct FileAttr {
    std::int64_t file_size = 0;
    std::vector<Bytes> frame_buffer;
};

// The force-load phase: opens the channel, walks the plan's serial entries, sends images as framed packets
// with a per-packet retry budget, runs the auth, misc and delay commands and the DDR and UFS parameter
// sequences.
class SerialDownloader : public Downloader {
  public:
    static constexpr std::size_t kMaxBlockRead = 16372;
    static constexpr std::size_t kUfsFirmwareFrame = 12288;
    static constexpr std::int64_t kUfsFirmwareImageId = 0xE;

    // Makes the channel for config.port, configures it, and prints "device config: {...}".
    SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config, std::string work_dir,
                     DlProps props);
    // For tests and other callers that bring their own channel.
    SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config, std::string work_dir,
                     DlProps props, std::unique_ptr<DeviceIo> device_io);

    void start() override;
    std::string get_curr_state() const override;
    void stop() override;

    // Frames a file (relative to the configuration folder). read_len 0 means to the end of the file.
    // Throws FileNotFoundError when the file cannot be found, SerialPhaseError when it cannot be read.
    void prepare_file(const std::string& file_name, std::int64_t offset = 0, std::int64_t read_len = 0,
                      std::size_t max_read = kMaxBlockRead);
    // Frames bytes held in memory; always ends with a remainder frame, even an empty one.
    void prepare_in_memory_content(const Bytes& content, std::int64_t offset = 0, std::int64_t read_len = 0,
                                   std::size_t max_read = kMaxBlockRead);
    // 0 ACK, 1 budget spent or final NAK, 2 neither ACK nor NAK, 3 channel time-out, 4 channel failure.
    int send_packet(Packet& packet, int retry = 1);
    // Sends the prepared image; appends the CONN_END ACK's four words to ret_list when given.
    void download_image(std::int64_t img_id, int retry, std::vector<std::uint32_t>* ret_list = nullptr);
    void misc_get_die_id();
    void download_ddr_para(const std::string& file_name, std::int64_t img_id, int retry);
    void download_ufs_para(const std::string& file_name, std::int64_t img_id, int retry);

    const FileAttr& file_attr() const { return file_attr_; }
    const std::vector<std::uint32_t>& ack_ret() const { return ack_ret_; }
    const std::array<std::uint8_t, 16>& ack_ret_raw() const { return ack_ret_raw_; }

  private:
    void open_channel();
    // Each returns whether the separator line follows the entry.
    bool run_image(const PlanEntry& entry);
    bool run_command(const PlanEntry& entry);
    void report_command_result(std::int64_t misc_code, bool is_misc);
    void send_image_packet(PacketType type, Packet packet, int retry, const char* failure);
    void pause_seconds(std::int64_t seconds);
    void set_curr_state(std::string state);
    std::string resolve(const std::string& file_name) const;

    std::vector<PlanEntry> cmds_;
    std::unique_ptr<DeviceIo> device_io_;
    std::string work_dir_;
    DlProps props_;

    mutable std::mutex state_mutex_;
    std::string curr_state_;

    FileAttr file_attr_;
    std::vector<std::uint32_t> ack_ret_;
    std::array<std::uint8_t, 16> ack_ret_raw_{};
    Bytes wire_;  // one buffer for every packet sent

    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    std::atomic<bool> stop_requested_{false};
};

// "{'port': '/usb/1-4', 'baud': 115200, 'timeout': 5, 'write_timeout': 30}"
std::string describe_device_config(const DeviceIoConfig& config);

}  // namespace kuv::cli
