#pragma once

// The window's words for what a panel's burn engine and timing guard report: log view lines, the progress
// bar's value and look, the start text, and the run log's "{devName}>>> " records, each naming the engine's
// step that made it. How a run ends (its Outcome) and a guard's passed limit reach the panel from its
// worker, not through these words.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/burn_host.h"
#include "engine/events.h"

namespace kuv::station {

// The progress bar's value for `bytes_done` of an image of `bytes_total` bytes: the percentage cut to an
// integer, computed exactly; 0 for an image without bytes.
int progress_percent(std::int64_t bytes_done, std::int64_t bytes_total);

// How the progress bar looks.
enum class BarLook {
    normal,    // the normal look, value 0
    failed,    // the failure look (a red bar)
    finished,  // a full bar in the success colour
};

// The panel's outputs that the window's words for the engine's and the guard's events drive: its log view,
// progress bar and start/stop button. Called on the engine's (or guard's) thread.
class BurnSignals {
  public:
    virtual ~BurnSignals() = default;
    BurnSignals() = default;
    BurnSignals(const BurnSignals&) = delete;
    BurnSignals& operator=(const BurnSignals&) = delete;

    // One line for the log view.
    virtual void log_msg(const std::string& text) = 0;
    // Progress bar value, 0 to 100.
    virtual void progress_value(int value) = 0;
    // The bar's look.
    virtual void progress_color(BarLook look) = 0;
    // The start/stop button shows its start text again (the change is made on the window's thread).
    virtual void show_start_text() = 0;
};

// The window's words for a panel's burn engine and timing guard.
class BurnWords : public engine::Reporter {
  public:
    // dev_name comes from `host` at each record; the panel's outputs go to `outputs`.
    BurnWords(const engine::BurnHost& host, BurnSignals& outputs) : host_(host), signals_(outputs) {}

    void report(const engine::Event& event) override;
    void report_at(const engine::Event& event, const CallSite& where) override;

  private:
    struct Speaker;

    const engine::BurnHost& host_;
    BurnSignals& signals_;
    std::size_t frames_ = 0;  // data frames of the image being sent
};

}  // namespace kuv::station
