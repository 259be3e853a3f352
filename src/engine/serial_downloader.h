#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/kuv_packet.h"
#include "device/device_io.h"
#include "engine/downloader.h"
#include "engine/events.h"
#include "engine/param_sequences.h"
#include "engine/stop_signal.h"
#include "plans/download_plan.h"

namespace kuv::engine {

// The serial phase failed on the channel or on a file it had to read. what() is the failure's own text for
// the user, empty for the phase's own failures, whose cause has been reported already; context() says where
// it happened, for the log.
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

// Where one data packet's bytes come from: `length` bytes at `offset` of the prepared image's source.
struct Frame {
    std::int64_t offset = 0;
    std::size_t length = 0;

    std::size_t size() const { return length; }
};

// The prepared image: the length announced to the device, one frame per data packet, and the frames' source:
// the file at `path`, or `content` when the path is empty. A file's frames are read as they are sent, each
// straight into the packet that carries it, so an image of any size costs one packet of memory.
struct FileAttr {
    std::int64_t file_size = 0;
    std::vector<Frame> frame_buffer;
    std::string path;
    Bytes content;
};

// The force-load phase: opens the channel, walks the plan's serial entries, sends images as framed packets
// with a per-packet retry budget, runs the auth, misc and delay commands and the DDR and UFS parameter
// sequences. Everything it has to say goes to its Reporter as events.
class SerialDownloader : public Downloader {
  public:
    static constexpr std::size_t kMaxBlockRead = engine::kMaxBlockRead;

    // Makes the channel for config.port, configures it, and reports DeviceConfigured.
    SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config, std::string work_dir,
                     DlProps props, Reporter& reporter);
    // For tests and other callers that bring their own channel.
    SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config, std::string work_dir,
                     DlProps props, Reporter& reporter, std::unique_ptr<DeviceIo> device_io);
    ~SerialDownloader() override;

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
    // Sends the packet already built in the send buffer, with the same budget and results as send_packet.
    int send_prepared(int retry);
    // Sends the prepared image; returns the CONN_END ACK's four words. Throws SerialPhaseError.
    AckWords download_image(std::int64_t img_id, int retry);
    void misc_get_die_id();

    const FileAttr& file_attr() const { return file_attr_; }
    const std::vector<std::uint32_t>& ack_ret() const { return ack_ret_; }
    const AckBytes& ack_ret_raw() const { return ack_ret_raw_; }

  private:
    class Exchange;

    void open_channel();
    void run_image(const PlanEntry& entry);
    void run_command(const PlanEntry& entry);
    void send_image_packet(PacketType type, Packet packet, int retry, ExchangeStep step);
    void set_curr_state(std::string state);
    std::string resolve(const std::string& file_name) const;

    std::vector<PlanEntry> cmds_;
    std::unique_ptr<DeviceIo> device_io_;
    std::string work_dir_;
    DlProps props_;
    Reporter& reporter_;

    mutable std::mutex state_mutex_;
    std::string curr_state_;

    FileAttr file_attr_;
    std::vector<std::uint32_t> ack_ret_;
    AckBytes ack_ret_raw_{};
    Bytes wire_;  // one buffer for every packet sent

    StopSignal stop_requested_;
};

// "{'port': '/usb/1-4', 'baud': 115200, 'timeout': 5, 'write_timeout': 30}"
std::string describe_device_config(const DeviceIoConfig& config);

}  // namespace kuv::engine
