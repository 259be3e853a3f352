#pragma once

// The window's words for what a panel's burn engine reports: log view lines, the progress bar's value and
// look, the panel's stop request, and the run log's "{devName}>>> " records, each naming the engine's step
// that made it.

#include <cstddef>
#include <cstdint>

#include "engine/burn_host.h"
#include "engine/events.h"

namespace kuv::station {

// The progress bar's value for `bytes_done` of an image of `bytes_total` bytes: the percentage cut to an
// integer, computed exactly; 0 for an image without bytes.
int progress_percent(std::int64_t bytes_done, std::int64_t bytes_total);

class BurnWords : public engine::Reporter {
  public:
    // dev_name comes from `host` at each record; the panel's outputs go to `outputs`.
    BurnWords(const engine::BurnHost& host, engine::BurnSignals& outputs) : host_(host), signals_(outputs) {}

    void report(const engine::Event& event) override;
    void report_at(const engine::Event& event, const CallSite& where) override;

  private:
    struct Speaker;

    const engine::BurnHost& host_;
    engine::BurnSignals& signals_;
    std::size_t frames_ = 0;  // data frames of the image being sent
};

}  // namespace kuv::station
