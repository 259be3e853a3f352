#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/downloader.h"
#include "engine/events.h"
#include "engine/fastboot_stage.h"
#include "plans/download_plan.h"
#include "plans/plan_steps.h"

namespace kuv::engine {

// The fastboot tool ended an entry with a non-zero status, or outlasted its bound and was ended (timed_out).
class FastbootPhaseError : public Error {
  public:
    FastbootPhaseError(std::string entry, int exit_code, bool timed_out = false)
        : Error(timed_out ? "fastboot entry " + entry + " ran past the tool's time limit and was ended"
                          : "fastboot entry " + entry + " ended with status " + std::to_string(exit_code)),
          exit_code_(exit_code),
          timed_out_(timed_out) {}
    int exit_code() const noexcept { return exit_code_; }
    bool timed_out() const noexcept { return timed_out_; }

  private:
    int exit_code_;
    bool timed_out_;
};

// The fastboot phase: runs the fastboot tool once per entry of the plan's fastboot list, its output going
// straight to the program's own output (or, captured, reported as FastbootOutput); the first entry that does
// not end with status 0, or that outlasts its bound (ToolRunLimits), ends the phase.
class FastbootDownloader : public Downloader {
  public:
    // tool_program: the fastboot tool to run (the packaged one, or one of the caller's choosing).
    FastbootDownloader(std::vector<PlanEntry> cmds, std::string sn, std::string work_dir,
                       std::string tool_program, Reporter& reporter, bool capture_output = false,
                       ToolRunLimits limits = {});

    void start() override;
    std::string get_curr_state() const override;
    // Terminates a running tool and waits for it; with no run going on it does nothing and reports nothing.
    void stop() override;

    // The tool's arguments for one step (after the tool's path).
    std::vector<std::string> arguments_for(const FastbootPlanStep& step) const;

  private:
    // An image's file, joined to the configuration's folder.
    std::string image_path_of(const FlashStep& step) const;

    std::vector<FastbootPlanStep> steps_;
    std::string sn_;
    std::string work_dir_;
    FastbootStage stage_;
    Reporter& reporter_;
    bool capture_output_;

    mutable std::mutex mutex_;
    std::string curr_state_;  // guarded by mutex_
};

}  // namespace kuv::engine
