#pragma once

// The result records of a station (line mode, the window) on their way into the result folder. A record the
// folder does not take (a full disk, a read-only folder, a folder that is gone: a share that went away) is
// kept in memory, not lost: it is written with the next record that ends, or when the front end asks before
// it ends, as soon as the folder takes it again; what is still waiting at the very end the front end hands
// to its last outlet (the standard error stream as JSON lines).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/board_record.h"

namespace kuv::engine {

// One record's way into the folder.
struct RecordWrite {
    std::string port;            // the board's port, for the front end's words
    std::filesystem::path path;  // where the record is (written) or goes (waiting)
    std::string failure;         // why it is not written; empty once it is

    bool written() const { return failure.empty(); }
};

// What became of the records at one board's end.
struct KeptRecords {
    RecordWrite record;             // the board's own record
    std::vector<RecordWrite> late;  // records that waited and are written now, in the order they ended
    std::size_t waiting = 0;        // records still waiting, the board's own included
};

// A record the folder has not taken.
struct WaitingRecord {
    std::filesystem::path path;
    BoardRecord record;
};

// Every member may be called from any thread; records are written one at a time.
class RecordKeeper {
  public:
    // The folder is created when a record is written and the folder has never been there in this run;
    // once it has been there, a folder that is gone is waited for, not made anew (a share that went away
    // would otherwise leave the records in a local folder under its mount point).
    explicit RecordKeeper(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // Writes the records still waiting, then this one (DIR/<date>_<port>.json, dated now); what the folder
    // does not take waits.
    KeptRecords keep(const BoardRecord& record);
    // Writes the records still waiting; returns those written now.
    std::vector<RecordWrite> retry();
    std::size_t waiting() const;
    // Hands over the records still waiting and forgets them: the front end's last outlet.
    std::vector<WaitingRecord> take_waiting();

  private:
    // With mutex_ held. Empty when written, else why not.
    std::string write(const WaitingRecord& waiting);
    std::vector<RecordWrite> write_waiting();

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    bool folder_seen_ = false;
    std::vector<WaitingRecord> waiting_;
};

// The process's keeper of the records of `folder` (made absolute), made on first use and kept to the end of
// the process: every panel of the window, which writes into one folder, shares it.
std::shared_ptr<RecordKeeper> record_keeper_for(const std::filesystem::path& folder);

}  // namespace kuv::engine
