#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "engine/board_record.h"
#include "engine/events.h"
#include "engine/outcome.h"
#include "engine/record_builder.h"

namespace kuv::cli {

// Follows one board's events into its record (engine::RecordBuilder), and tells the person at the line what
// happens, one line per step, through `say`. Safe to call from any thread.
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
    void image_opened(const engine::ImageRecord& image);
    void image_closed(const engine::ImageRecord& image);
    void tell(const engine::Event& event);

    std::mutex mutex_;
    Say say_;
    engine::RecordBuilder builder_;
    int last_quarter_ = 0;  // the progress quarter last told
};

}  // namespace kuv::cli
