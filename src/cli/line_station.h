#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/board_tracker.h"
#include "device/new_port_poller.h"
#include "engine/board_tally.h"
#include "engine/record_keeper.h"
#include "engine/session.h"

namespace kuv::cli {

// The line mode's output: whole lines, one at a time, whichever thread writes them, each board's prefixed
// by its port.
class LineWriter {
  public:
    using Sink = std::function<void(std::string_view line)>;
    explicit LineWriter(Sink sink);

    // "<port>  <hh:mm:ss.zzz>  <text>", the port padded to a column.
    void board_line(const std::string& port, const std::string& text);
    // A line of the station's own, with the time.
    void station_line(const std::string& text);

  private:
    void write(const std::string& line);

    std::mutex mutex_;
    Sink sink_;
};

// "5 done, 4 failed (status 3: 2, status 5: 1, status 6: 1)": the boards that ended, by result.
std::string tally_text(const engine::BoardTally& tally);

struct LineOptions {
    std::string xml_path;  // absolute
    bool load_ufs_para = false;
    std::filesystem::path result_dir;
    std::filesystem::path log_dir;
    std::size_t max_boards = 8;
    std::chrono::milliseconds poll_interval{100};
    engine::SessionLimits limits;
    double read_timeout = 5;
    double write_timeout = 30;
    std::string fastboot_tool;
    std::chrono::milliseconds scanner_poll{1000};
};

// The production line without a window: every force-load board plugged after the start is downloaded in a
// session of its own, at most max_boards at once (later boards wait their turn in plug order), and leaves a
// per-run log and a result record. Boards already plugged at the start are left alone.
class LineStation {
  public:
    LineStation(LineOptions options, NewPortPoller poller, LineWriter& writer);
    ~LineStation();
    LineStation(const LineStation&) = delete;
    LineStation& operator=(const LineStation&) = delete;

    // Runs on the calling thread until `stop` answers true (asked every poll interval), then ends every
    // running session as stopped, waits for it and writes its record. Nothing the station started is left
    // running when it returns.
    void run(const std::function<bool()>& stop);

    // Boards whose session has ended and whose record is kept (written, or waiting for the folder); sessions
    // running now. Any thread may ask.
    std::size_t boards_finished() const { return finished_count_; }
    std::size_t sessions_running() const { return running_count_; }
    // The boards started and ended so far, by result.
    engine::BoardTally tally() const;
    // After run(): writes the records still waiting for the result folder, says so for each, and hands
    // over those the folder still does not take.
    std::vector<engine::WaitingRecord> take_unwritten_records();

  private:
    struct Board;

    void take_new_ports(const StopRequested& stop);
    void start_waiting_boards();
    void start_board(const std::string& port);
    void end_finished_boards();
    // interrupted: the board is ended by Ctrl+C.
    void end_board(Board& board, bool interrupted);
    void abort_all();
    void say_written_late(const std::vector<engine::RecordWrite>& late);
    bool has_session(const std::string& port) const;

    LineOptions options_;
    NewPortPoller poller_;
    LineWriter& writer_;
    std::deque<std::string> waiting_;
    std::list<std::unique_ptr<Board>> running_;
    std::atomic<std::size_t> finished_count_{0};
    std::atomic<std::size_t> running_count_{0};
    mutable std::mutex tally_mutex_;
    engine::BoardTally tally_;
    engine::RecordKeeper records_;
};

// The last line's words for records the result folder did not take: "" when there are none.
std::string unwritten_records_text(std::size_t count, const std::filesystem::path& folder);

}  // namespace kuv::cli
