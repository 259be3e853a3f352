#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "core/kuv_packet.h"
#include "device/fastboot_tool.h"
#include "engine/burn_host.h"
#include "engine/param_sequences.h"

namespace kuv::engine {

// A stop request that can be taken back for the next run: the panel stops a run and later starts the next
// one on the same engine.
using Interruption = EventFlag;

// The burn engine of one device panel. Each run() walks the panel's configuration: the force-load
// sections (tool containing "uart") while the device name is a force-load port, sending images and commands
// to the boot ROM over the panel's port; the fastboot sections under a fastboot serial number, with the
// fastboot tool. The panel runs it twice for a two-stage download: under the port name, then, after the
// slot's scanner has found the device in fastboot mode, under its serial number.
//
// Everything the engine says goes to its BurnSignals (log view lines, progress, stop requests to the panel)
// and to the run log. A run ends after the last section, after any stop_msg it emits (except the wait of
// the switch-over to the fastboot stage), or at once, silently, when request_stop() is called: every wait
// looks at the request, and a request interrupts the port and ends a running fastboot tool.
class BurnEngine {
  public:
    using Clock = std::function<double()>;  // monotonic seconds
    using ToolPath = std::function<std::string()>;

    BurnEngine(BurnHost& host, SlotScanner& scanner, BurnSignals& outputs);

    // Set by the panel, also during a run: a configuration loaded then changes where the run's later images
    // are looked up.
    void set_abs_path(std::string folder) {
        const std::lock_guard<std::mutex> guard(abs_path_mutex_);
        abs_path_ = std::move(folder);
    }
    std::string abs_path() const {
        const std::lock_guard<std::mutex> guard(abs_path_mutex_);
        return abs_path_;
    }
    void set_load_ufs_para(bool on) { load_ufs_para_ = on; }
    bool load_ufs_para() const { return load_ufs_para_; }
    void set_start_time(double seconds) { start_time_ = seconds; }
    // The clock of the total time (the steady clock unless replaced).
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // Where the fastboot tool is looked up before every run of it (the resource lookup unless replaced).
    void set_tool_path(ToolPath tool_path) { tool_path_ = std::move(tool_path); }
    // How long the switch-over waits between two looks at the device name (1 s).
    void set_switch_poll(std::chrono::milliseconds poll) { switch_poll_ = poll; }
    // The pause after a fastboot command (1 s).
    void set_command_pause(std::chrono::milliseconds pause) { command_pause_ = pause; }

    // One run; the thread body. Never throws.
    void run();
    // From any thread: the current run ends at once without writing, showing or emitting anything more.
    void request_stop();
    // Takes a stop request back before the next run starts.
    void clear_stop() { interruption_.clear(); }

    // State a panel or test may look at between runs.
    bool com_run_flag() const { return com_run_flag_; }
    bool adb_run_flag() const { return adb_run_flag_; }
    int cycle_cnt() const { return cycle_cnt_; }

  private:
    class Exchange;
    class SequenceReporter;

    struct SendImage {
        std::string name;
        std::int64_t offset = 0;
        std::int64_t length = 0;  // 0: to the end of the file
        bool get_next_part = false;
        bool content_in_memory = false;
        std::size_t max_read = kMaxBlockRead;
        bool path_joined = false;  // file_path_ is joined to abs_path already
    };

    void run_walk();
    void walk();
    void force_load_section(const ConfigSection& section);
    void force_load_image(const ConfigEntry& entry);
    void attempt_image(const std::string& name, std::int64_t image_id, const std::string& path);
    void force_load_command(const ConfigEntry& entry);
    void misc_command(std::int64_t code);

    void send_img(const SendImage& request);
    void get_image(const SendImage& request);
    void get_in_memory_image(const SendImage& request);
    void announce_frames(std::int64_t length);
    void com_decode_data_to_send();
    void com_cmd_style(const Packet& packet);
    void send_ack_cmd();
    void read_reply();
    void anew_download();
    void send_cmd(PacketType type, std::int64_t data = 0);
    void com_reset();
    void send_ddr_para(const std::string& name);
    void send_ufs_para(const std::string& name);

    void switch_over();
    void fastboot_section(const ConfigSection& section);
    void fastboot_image(const ConfigEntry& entry);
    void fastboot_download(const std::string& image_name, const std::string& partition);
    void fastboot_send_cmd(const std::string& command);
    void fastboot_cmd_style(const std::string& argument, int kind);
    void end_of_run();

    // Shows a line in the log view and writes it to the run log after the device name and ">>> ".
    void show(const std::string& text);
    void log_info(const std::string& text);
    void log_error(const std::string& text);
    void progress_value(int value);
    void progress_color(int color);
    // Emits stop_msg and ends the run.
    [[noreturn]] void stop_run();
    // Ends the run silently when a stop was requested.
    void check_stop() const;
    // Pauses, or ends the run when a stop comes first.
    void pause(std::chrono::milliseconds duration) const;
    // Waits until the download is stopped.
    [[noreturn]] void wait_for_stop() const;
    BurnChannel& channel();
    bool port_open();
    std::string nak_reason(const Bytes& reply) const;

    BurnHost& host_;
    SlotScanner& scanner_;
    BurnSignals& signals_;
    Clock clock_;
    ToolPath tool_path_;
    std::chrono::milliseconds switch_poll_{1000};
    std::chrono::milliseconds command_pause_{1000};
    Interruption interruption_;
    std::mutex tool_mutex_;
    FastbootTool* running_tool_ = nullptr;  // guarded by tool_mutex_

    // Set by the panel.
    mutable std::mutex abs_path_mutex_;
    std::string abs_path_;  // guarded by abs_path_mutex_
    std::atomic<bool> load_ufs_para_{false};
    std::atomic<double> start_time_{0};

    // The engine's own state; fields keep their values from run to run except where a step resets them.
    std::int64_t image_id_ = 0;
    std::string file_path_;
    bool com_run_flag_ = true;
    Bytes ack_cmd_;
    std::string run_phase_ = "0x0000";
    std::vector<Bytes> file_data_;
    std::int64_t total_value_ = 0;
    std::int64_t block_value_ = 0;
    bool adb_run_flag_ = true;
    int cycle_cnt_ = 0;
    int anew_cnt_ = 0;
    std::string partition_name_;
    std::map<std::string, int> image_part_count_;
    std::uint32_t next_img_part_offset_ = 0;
    std::uint32_t next_img_part_length_ = 0;
    Bytes in_memory_content_;
    AckBytes ack_ret_raw_{};
    std::vector<std::uint32_t> ack_ret_;
    std::optional<Bytes> com_rec_data_;
    bool exchange_succeeded_ = false;  // the last image exchange ended with CONN_END acknowledged
    bool command_acked_ = false;       // the last command was acknowledged
};

}  // namespace kuv::engine
