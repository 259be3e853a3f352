#pragma once

#include <string>

namespace kuv::engine {

// How a download session ended. The front end decides what each means to its user (the console: an exit
// status).
enum class OutcomeKind {
    done,                 // every phase that was to run ran to its end
    configuration_error,  // the configuration, a value in it, or an unexpected failure
    channel_failure,      // the serial phase failed on the device channel
    time_limit,           // the phase's time limit ran out
    stopped,              // the front end asked the session to stop
    fastboot_failure,     // the fastboot tool ended an entry with a non-zero status
};

struct Outcome {
    OutcomeKind kind = OutcomeKind::done;
    // What happened and where, for the log; empty for done.
    std::string context;
    // A window run that ended because its front end asked it to stop: its panel has stopped the download
    // already. A run that ended by itself (after its last section, on a failure, or when its force-load
    // stage is over at the switch-over to the fastboot stage) leaves the stop to its panel.
    bool stop_requested = false;

    bool succeeded() const { return kind == OutcomeKind::done; }
};

}  // namespace kuv::engine
