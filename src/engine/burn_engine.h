#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "core/kuv_packet.h"
#include "engine/burn_host.h"
#include "engine/fastboot_stage.h"
#include "engine/image_exchange.h"
#include "engine/outcome.h"
#include "engine/param_sequences.h"

namespace kuv::engine {

// A stop request that can be taken back for the next run: the panel stops a run and later starts the next
// one on the same engine.
using Interruption = EventFlag;

// The burn engine of one device panel. Each run() walks the steps of the configuration it is handed (read
// when the panel loaded it: LoadedConfig): in a force-load stage the force-load sections, sending images and
// commands to the boot ROM over the panel's port; in a fastboot stage the fastboot sections, with the
// fastboot tool under the serial number.
// The panel runs it twice for a two-stage download: in the force-load stage, then, after the slot's scanner
// has found the device in fastboot mode, in the fastboot stage.
//
// Everything the engine says goes to its Reporter as events (log view lines, progress and run-log records
// are the front end's words for them). A run ends with its Outcome: after the last section, on a failure,
// when a force-load stage reaches a fastboot section (the fastboot sections are the next run's), or at
// once, silently, when request_stop() is called: every wait looks at the request, and a request interrupts
// the port and ends a running fastboot tool. What the front end does about a run's end is its own affair
// (the window's panel stops the download unless the outcome says it asked for the stop).
class BurnEngine {
  public:
    using Clock = std::function<double()>;  // monotonic seconds

    // What the engine has to say goes to `reporter` as events (the window's words: station::BurnWords).
    BurnEngine(BurnHost& host, SlotScanner& scanner, Reporter& reporter);
    ~BurnEngine();
    BurnEngine(const BurnEngine&) = delete;
    BurnEngine& operator=(const BurnEngine&) = delete;

    void set_load_ufs_para(bool on) { load_ufs_para_ = on; }
    bool load_ufs_para() const { return load_ufs_para_; }
    void set_start_time(double seconds) { start_time_ = seconds; }
    // The clock of the total time (the steady clock unless replaced).
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // The pause after a fastboot command (1 s).
    void set_command_pause(std::chrono::milliseconds pause) { command_pause_ = pause; }

    // One run of `what` (its stage and configuration); the thread body. Never throws. Ends with how the run
    // ended: done after the last section; stopped with stop_requested after a stop request; stopped
    // without it when a force-load stage is over at the switch-over; otherwise the failure that ended it.
    Outcome run(const BurnRun& what);
    // From any thread: the current run ends at once without writing, showing or emitting anything more.
    void request_stop();
    // Takes a stop request back before the next run starts.
    void clear_stop() { interruption_.clear(); }

  private:
    class Relay;
    class Exchange;
    struct Section;
    enum class Attempt { done, failed, refused };
    // What a run of the fastboot tool does: flash a partition, or run a command.
    enum class ToolRun { flash, command };

    Outcome walk();
    void force_load_section(const std::vector<ForceLoadStep>& steps, Section& state);
    void force_load_image(const ImageStep& step, Section& state);
    // One attempt of the image (its file's, or a parameter-image sequence's exchanges).
    Attempt attempt_image(const ImageStep& step, std::int64_t image_id, Section& state);
    void force_load_command(const CommandStep& step, Section& state);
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
    bool fastboot_section(const std::vector<FastbootPlanStep>& steps, int& cycle_cnt);
    bool fastboot_image(const FlashStep& step, int& cycle_cnt);
    bool fastboot_download(const std::string& image_name, const std::string& partition, std::string path,
                           int& cycle_cnt);
    void fastboot_send_cmd(const std::string& command);
    // Runs the tool once; returns its captured output without a final line end. `path`: the image's joined
    // file for a flash.
    std::string fastboot_cmd_style(const std::string& argument, ToolRun kind, const std::string& path);
    Outcome end_of_run(bool all_done);

    // Reports an event that the panel shows; a stop asked for before ends the run instead.
    void say(const Event& event, const CallSite& where = {});
    // Reports an event that only goes to the run log.
    void note(const Event& event, const CallSite& where = {});
    // Ends the run with `outcome`, or as stopped when a stop was requested before.
    [[noreturn]] void stop_run(Outcome outcome);
    // Ends the run silently when a stop was requested.
    void check_stop() const;
    // Pauses, or ends the run when a stop comes first.
    void pause(std::chrono::milliseconds duration) const;

    BurnHost& host_;
    SlotScanner& scanner_;
    std::optional<BurnRun> run_;  // the running walk's; the engine's thread only
    Interruption interruption_;
    std::unique_ptr<Relay> relay_;
    Clock clock_;
    std::chrono::milliseconds command_pause_{1000};
    std::mutex tool_mutex_;
    FastbootStage* running_stage_ = nullptr;  // guarded by tool_mutex_

    // Set by the panel.
    std::atomic<bool> load_ufs_para_{false};
    std::atomic<double> start_time_{0};
};

}  // namespace kuv::engine
