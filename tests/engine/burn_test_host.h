#pragma once
// A panel for a burn engine without widgets: the members the engine reads, a record of everything it says,
// in order, in the window's words (`words`, the engine's reporter), and the panel's stops that the ends of
// its runs and its guard's limits lead to, as the panel's worker hands them over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "engine/burn_engine.h"
#include "engine/burn_host.h"
#include "engine/outcome.h"
#include "engine/timing_guard.h"
#include "plans/download_plan.h"
#include "station/burn_words.h"

namespace kuv::engine::testing {

class TestPanel : public BurnHost, public station::BurnSignals, public SlotScanner {
  public:
    // ---- BurnHost
    std::string dev_name() const override {
        const std::lock_guard<std::mutex> guard(mutex_);
        return dev_name_;
    }
    BurnChannel* ser() override { return channel_.get(); }

    // ---- BurnSignals
    void log_msg(const std::string& text) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(text);
    }
    void progress_value(int value) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        progress_.push_back(value);
    }
    void progress_color(station::BarLook look) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        colors_.push_back(static_cast<int>(look));
    }
    void show_start_text() override { ++start_text_shown; }

    // ---- SlotScanner
    void wake_up() override { ++wakeups; }
    void end() override {
        ++ends;
        scanner_running = false;
    }
    bool running() const override { return scanner_running; }

    // ---- the worker's part
    // One run of `engine` on the calling thread: a run that ended by itself, not on a stop request, stops
    // the panel.
    Outcome run_engine(BurnEngine& engine, const BurnRun& what) {
        const Outcome outcome = engine.run(what);
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            outcomes_.push_back(outcome);
        }
        if (!outcome.stop_requested) {
            stop();
        }
        return outcome;
    }
    // One run of `guard` on the calling thread: a stage past its limit stops the panel.
    bool run_guard(TimingGuard& guard, const BurnRun& what, const EventFlag& run_over) {
        const bool limit_passed = guard.run(what, run_over);
        if (limit_passed) {
            stop();
        }
        return limit_passed;
    }

    // ---- the test's side
    void set_dev_name(std::string name) {
        const std::lock_guard<std::mutex> guard(mutex_);
        dev_name_ = std::move(name);
    }
    // The configuration as the panel holds it once it has read the file at `con_path`.
    void set_config(const std::vector<ConfigSection>& config, const std::string& con_path) {
        config_ = std::make_shared<const LoadedConfig>(loaded_config(con_path, config, 115200));
    }
    std::shared_ptr<const LoadedConfig> config() const { return config_; }
    // What the panel hands its next run: the stage of the device name, the configuration.
    BurnRun burn_run() const { return {PanelStage::of_device(current_os(), dev_name()), config_}; }
    void set_channel(std::unique_ptr<BurnChannel> channel) { channel_ = std::move(channel); }

    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::vector<int> progress() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return progress_;
    }
    std::vector<int> colors() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return colors_;
    }
    // How often the panel stopped: runs that ended by themselves, guards that found their stage past its
    // limit.
    int stops() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return stops_;
    }
    // Waits until the panel has stopped `count` times in all; false when the time ran out.
    bool wait_for_stops(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stops_ >= count; });
    }
    // How the engine's runs ended, in order.
    std::vector<Outcome> outcomes() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return outcomes_;
    }
    void clear_record() {
        const std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
        progress_.clear();
        colors_.clear();
        stops_ = 0;
        outcomes_.clear();
    }

    // The engine's reporter: its events in the window's words, recorded here.
    station::BurnWords words{*this, *this};

    std::atomic<int> start_text_shown{0};
    std::atomic<int> wakeups{0};
    std::atomic<int> ends{0};
    std::atomic<bool> scanner_running{true};

  private:
    void stop() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            ++stops_;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string dev_name_;
    std::shared_ptr<const LoadedConfig> config_;
    std::unique_ptr<BurnChannel> channel_;
    std::vector<std::string> lines_;
    std::vector<int> progress_;
    std::vector<int> colors_;
    int stops_ = 0;
    std::vector<Outcome> outcomes_;
};

}  // namespace kuv::engine::testing
