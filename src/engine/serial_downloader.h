#pragma once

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
#include "engine/image_exchange.h"
#include "engine/param_sequences.h"
#include "engine/stop_signal.h"
#include "plans/download_plan.h"
#include "plans/plan_steps.h"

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

// The force-load phase: opens the channel, walks the plan's serial entries (as steps), sends images as framed
// packets with a per-packet retry budget, runs the auth, misc and delay commands and the DDR and UFS
// parameter sequences. Everything it has to say goes to its Reporter as events.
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
    // The layout of the image prepared last.
    const FileAttr& file_attr() const;

  private:
    class Exchange;

    void open_channel();
    void run_image(const ImageStep& step);
    void run_command(const CommandStep& step);
    void frame_file(const std::string& path, std::int64_t offset, std::int64_t read_len,
                    std::size_t max_read);
    // Sends the prepared image with `budget` sends per packet; returns the CONN_END ACK's four words. Throws
    // SerialPhaseError.
    AckWords download_image(std::int64_t img_id, int budget);
    void misc_get_die_id();
    void set_curr_state(std::string state);
    std::string resolve(const std::string& file_name) const;

    std::vector<ForceLoadStep> steps_;
    std::unique_ptr<DeviceIo> device_io_;
    std::string work_dir_;
    DlProps props_;
    Reporter& reporter_;

    mutable std::mutex state_mutex_;
    std::string curr_state_;

    StopSignal stop_requested_;
    PacketExchange exchange_;
    std::optional<ImageFrames> prepared_;
};

// "{'port': '/usb/1-4', 'baud': 115200, 'timeout': 5, 'write_timeout': 30}"
std::string describe_device_config(const DeviceIoConfig& config);

}  // namespace kuv::engine
