#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "core/kuv_packet.h"
#include "device/fastboot_tool.h"
#include "engine/burn_host.h"
#include "engine/image_exchange.h"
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

  private:
    class Words;
    class Exchange;
    struct Section;
    enum class Attempt { done, failed, refused };

    void run_walk();
    void walk();
    void force_load_section(const ConfigSection& section, Section& state);
    void force_load_image(const ConfigEntry& entry, Section& state);
    Attempt attempt_image(const std::string& name, std::int64_t image_id, const std::string& path,
                          Section& state);
    void force_load_command(const ConfigEntry& entry, Section& state);
    void misc_command(std::int64_t code, Section& state);

    // One image exchange under `name` (the part counter's key), `partition` naming it in a failure.
    Attempt send_img(Section& state, const std::string& name, const std::string& partition,
                     std::int64_t image_id, const FramesSource& frames, AckWords* words = nullptr);
    // A command by the window's rules: a refusal other than the tolerated one ends the run.
    PacketReply send_cmd(Section& state, PacketType type, std::int64_t data = 0);
    void check_command_reply(const PacketReply& reply);
    Attempt send_ddr_para(const std::string& name, std::int64_t image_id, const std::string& path,
                          Section& state);
    Attempt send_ufs_para(const std::string& name, std::int64_t image_id, const std::string& path,
                          Section& state);

    void switch_over();
    bool fastboot_section(const ConfigSection& section, int& cycle_cnt);
    bool fastboot_image(const ConfigEntry& entry, int& cycle_cnt);
    bool fastboot_download(const std::string& image_name, const std::string& partition, std::string path,
                           int& cycle_cnt);
    void fastboot_send_cmd(const std::string& command);
    void fastboot_cmd_style(const std::string& argument, int kind, const std::string& path);
    void end_of_run(bool all_done);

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
};

}  // namespace kuv::engine
