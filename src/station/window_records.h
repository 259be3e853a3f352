#pragma once

// A window panel's boards as result records: the record line mode writes (engine::BoardRecord, one JSON
// file per board under runLogs/results), built from the burn engine's typed events and the Outcome of its
// runs. A board's download runs from Start to its end, across both engine runs of a two-stage download.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/joinable_thread.h"
#include "engine/board_record.h"
#include "engine/burn_host.h"
#include "engine/events.h"
#include "engine/outcome.h"
#include "engine/record_builder.h"
#include "engine/record_keeper.h"

namespace kuv::station {

// What a panel's burn thread tells besides the window's words: every event of a run, then how the run
// ended. Called on the engine's thread.
class RunWatcher : public engine::Reporter {
  public:
    virtual void run_ended(const engine::Outcome& outcome) = 0;
};

// Passes every event to the window's words first, then to a second reporter, if there is one.
class TeeReporter : public engine::Reporter {
  public:
    TeeReporter(engine::Reporter& first, engine::Reporter* second) : first_(first), second_(second) {}

    void report(const engine::Event& event) override { report_at(event, CallSite{}); }
    void report_at(const engine::Event& event, const CallSite& where) override;

  private:
    engine::Reporter& first_;
    engine::Reporter* second_;
};

// Why a panel stopped a board's download itself.
enum class PanelStop {
    user,        // the user pressed Stop
    time_limit,  // the timing guard found the stage past its limit
    closed,      // the panel was closed: its slot unbound, or the window closed
};

// The station's name that a window's records carry: what its tool bar's field holds, empty for the host
// name. Set on the window's thread, read by the panels' records on any thread.
class StationName {
  public:
    void set(std::string name);
    std::string get() const;

  private:
    mutable std::mutex mutex_;
    std::string name_;  // guarded by mutex_
};

// The window's station name: one per process, set by the window's field, read by every panel's records.
const std::shared_ptr<StationName>& window_station_name();

// Where a panel's records go and what they name.
struct RecordSettings {
    int slot = 0;
    std::filesystem::path folder;  // the result records' folder
    std::string log_path;          // the run log that holds the board's lines
    // The station's name in the records, as it is when a board begins; nullptr: the host name.
    std::shared_ptr<const StationName> station;
    std::string fastboot_program;  // the tool whose version line the records carry

    // runLogs/results beside the window's run log, both in the current working folder; the window's station
    // name; the resource folder's fastboot tool.
    static RecordSettings for_slot(int slot);
};

// Reads the fastboot tool's version line that the window's records carry, once per process, on a thread of
// its own that starts with the window: the window's thread never runs the tool (which may take up to
// kFastbootListLimit). A record that ends before the line was read waits for it (fastboot_version_line).
class FastbootVersionReader : public JoinableThread {
  public:
    // Starts reading.
    explicit FastbootVersionReader(std::string program);
    // Waits for the read (bounded by the tool's limit).
    ~FastbootVersionReader() override;
    FastbootVersionReader(const FastbootVersionReader&) = delete;
    FastbootVersionReader& operator=(const FastbootVersionReader&) = delete;

  protected:
    void work() override;

  private:
    const std::string program_;
};

// One panel's record keeper. Its board opens at Start (begin) and ends with the first of: a run that ends
// with an outcome of its own (done, a failure), or a stop the panel made (stopped). A run that ends
// stopped only because the panel stopped it, at the switch-over to the fastboot stage or for one of the
// reasons above, leaves the board to the panel's word. A run that starts while no board is open (the
// fastboot stage, which the slot's scanner starts even after a Stop) opens one of its own.
//
// Every member may be called from any thread; the record is written, atomically, on the thread that ends
// the board, or waits in the folder's keeper when the folder does not take it. A record carries the station
// name its board began under; the fastboot tool's version line is taken when the board ends, never under the
// records' lock.
class WindowRecords : public RunWatcher {
  public:
    struct Listener {
        std::function<void()> started;
        // After the record was written (or kept waiting for the folder: `kept` and the run log say so).
        std::function<void(const engine::BoardRecord& record)> ended;
        // What became of the board's record and of records that waited for the folder (before ended).
        std::function<void(const engine::KeptRecords& kept)> kept;
    };

    WindowRecords(const engine::BurnHost& host, RecordSettings settings, Listener listener);

    // Start: a board's download begins under the panel's device name.
    void begin();
    // The panel has stopped the download for `why` and its engine has ended: an open board ends stopped
    // (or past its time limit).
    void stopped(PanelStop why);
    bool board_open() const;

    // ---- RunWatcher
    void report(const engine::Event& event) override;
    void run_ended(const engine::Outcome& outcome) override;

  private:
    // With mutex_ held.
    void open_board();
    void finish(std::unique_lock<std::mutex>& lock, engine::Outcome outcome);

    const engine::BurnHost& host_;
    const RecordSettings settings_;
    const Listener listener_;
    // Shared by every panel that writes into the same folder.
    const std::shared_ptr<engine::RecordKeeper> keeper_;

    mutable std::mutex mutex_;
    std::optional<engine::RecordBuilder> board_;  // guarded by mutex_
    std::string board_station_;                   // the open board's, as set; guarded by mutex_
};

// The run log's records of what became of a board's record and of the records that waited.
void log_kept_records(const engine::KeptRecords& kept);

// Before the window ends: writes the records still waiting for the window's result folder and hands what
// the folder still does not take to its last outlets, `print_error` as JSON lines (one record each) and the
// run log. Returns how many were not written.
std::size_t write_out_waiting_records(const std::function<void(std::string_view line)>& print_error);

}  // namespace kuv::station
