#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/board_record.h"
#include "engine/events.h"
#include "engine/outcome.h"

namespace kuv::cli {

// Follows one board's events into its record, and tells the person at the line what happens, one line per
// step, through `say`. Safe to call from any thread.
class BoardTracker {
  public:
    using Say = std::function<void(const std::string& text)>;
    BoardTracker(std::string port, Say say);

    // Who writes the record, and the configuration the session reads.
    void set_origin(const engine::RecordOrigin& origin, const std::string& configuration_path);
    void track(const engine::Event& event);
    // The record once the session has ended with `outcome`; an image still open counts as failed.
    engine::BoardRecord finish(const engine::Outcome& outcome, double seconds);

  private:
    struct Visitor;
    void open_image(std::string name, std::string phase, std::int64_t size);
    void close_image(const std::string& result);

    std::mutex mutex_;
    Say say_;
    engine::BoardRecord record_;
    std::optional<engine::ImageRecord> current_;
    std::vector<std::string> current_parts_;  // the SHA-256 of each exchange of the current image
    std::chrono::steady_clock::time_point image_started_;
    int last_quarter_ = 0;  // the progress quarter last told
};

}  // namespace kuv::cli
