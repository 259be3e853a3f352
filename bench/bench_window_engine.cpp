// The window's burn engine as a program, for bench_console.sh: one run of the serial stage against the port
// in KUV_SIM_PORT0 (a pty or a /usb/ name given by kuv-devsim or bench_bare_link --serve), with a host that
// keeps no log view. Prints "download complete" and ends with status 0 when the serial stage completed.
//
// Usage: KUV_SIM_PORT0=<port> build/bench_window_engine <configuration.xml>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/burn_engine.h"
#include "engine/burn_host.h"
#include "plans/window_config.h"
#include "station/burn_words.h"

namespace {

using namespace kuv;
using namespace kuv::engine;

class BenchPanel : public BurnHost, public station::BurnSignals, public SlotScanner {
  public:
    BenchPanel(std::string dev_name, std::unique_ptr<BurnChannel> channel)
        : dev_name_(std::move(dev_name)), channel_(std::move(channel)) {}

    std::string dev_name() const override { return dev_name_; }
    BurnChannel* ser() override { return channel_.get(); }
    void show_start_text() override {}

    void log_msg(const std::string& text) override {
        if (text == "串口阶段镜像下载完成") {
            completed_ = true;
        }
    }
    void progress_value(int) override {}
    void progress_color(station::BarLook) override {}

    void wake_up() override {}
    void end() override {}
    bool running() const override { return false; }

    bool completed() const { return completed_; }

  private:
    std::string dev_name_;
    std::unique_ptr<BurnChannel> channel_;
    std::atomic<bool> completed_{false};
};

}  // namespace

int main(int argc, char** argv) {
    const char* port = std::getenv("KUV_SIM_PORT0");
    if (argc != 2 || port == nullptr) {
        std::fprintf(stderr, "usage: KUV_SIM_PORT0=<port> bench_window_engine <configuration.xml>\n");
        return 2;
    }
    const std::string config_path = std::filesystem::absolute(argv[1]).string();
    const auto config = load_window_config(
        config_path, [](const std::string& error) { std::fprintf(stderr, "%s\n", error.c_str()); });
    if (!config) {
        return 1;
    }
    try {
        BenchPanel panel(port, open_burn_channel(port, config->baud_rate));
        station::BurnWords words(panel, panel);
        BurnEngine engine(panel, panel, words);
        const auto started = std::chrono::steady_clock::now();
        const BurnRun what{PanelStage::of_device(current_os(), port),
                           std::make_shared<const LoadedConfig>(*config)};
        // The run ends by itself after its force-load sections (or on a failure).
        engine.run(what);
        if (!panel.completed()) {
            std::fprintf(stderr, "the serial stage did not complete\n");
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("download complete, time used %.3f s\n", seconds);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_window_engine: %s\n", failure.what());
        return 1;
    }
}
