#pragma once

#include <string>

namespace kuv::engine {

// One phase of a download. start runs on the session thread; get_curr_state and stop may be called from
// another thread (the end of the session by a time limit or a stop request) while start is blocked.
class Downloader {
  public:
    virtual ~Downloader() = default;
    Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Runs the phase to its end; a failure leaves it as an exception.
    virtual void start() = 0;
    // Names the entry being worked on.
    virtual std::string get_curr_state() const = 0;
    // Releases what the phase holds so that a blocked start ends promptly.
    virtual void stop() = 0;
};

}  // namespace kuv::engine
