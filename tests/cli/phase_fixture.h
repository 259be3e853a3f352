#pragma once
// A simulated device on a pty, a configuration folder of image files, and the console output of a phase.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_utils.h"
#include "cli/console_reporter.h"
#include "engine/fastboot_downloader.h"
#include "engine/serial_downloader.h"
#include "sim_fixture.h"
#include "support/lines.h"

namespace kuv::cli::testing {

using engine::DlProps;
using engine::FastbootPhaseError;
using engine::SerialDownloader;
using engine::SerialPhaseError;
using engine::split_command_words;

// The console's words for everything the engine reports.
inline ConsoleReporter& console_reporter() {
    static ConsoleReporter reporter;
    return reporter;
}

// The engine's fastboot phase with the console's tool and words.
class FastbootDownloader : public engine::FastbootDownloader {
  public:
    FastbootDownloader(std::vector<PlanEntry> cmds, std::string sn, std::string work_dir,
                       engine::ToolRunLimits limits = {})
        : engine::FastbootDownloader(std::move(cmds), std::move(sn), std::move(work_dir),
                                     CliUtils::fastboot_path(), console_reporter(), false, limits) {}
};

using sim::testing::pattern_bytes;
using sim::testing::read_file;
using sim::testing::write_file;

class PhaseFixture : public sim::testing::SimulatorFixture {
  protected:
    // Starts one device that never reboots, unless the scenario says otherwise.
    void start_device(const std::string& scenario_json = R"({"reboot": "never"})") { start(scenario_json); }

    std::filesystem::path work_dir() const { return work_.path(); }

    Bytes add_file(const std::string& name, std::size_t size, std::uint32_t seed = 1) {
        const Bytes content = pattern_bytes(size, seed);
        std::filesystem::create_directories((work_.path() / name).parent_path());
        write_file(work_.path() / name, content);
        return content;
    }

    // A channel on the device's pty with short time-outs: a NAK costs one read time-out on a serial port.
    DeviceIoConfig channel_config(double read_timeout = 0.3) const {
        DeviceIoConfig config;
        config.port = simulator_->device(0).force_load_address();
        config.baud = 115200;
        config.timeout = read_timeout;
        config.write_timeout = 2;
        return config;
    }

    std::unique_ptr<SerialDownloader> make_downloader(std::vector<PlanEntry> cmds, DlProps props = {},
                                                      double read_timeout = 0.3) {
        return std::make_unique<SerialDownloader>(std::move(cmds), channel_config(read_timeout),
                                                  work_.path().string(), props, console_reporter());
    }

    // The request types the device saw, in order.
    std::vector<std::string> packet_types() const {
        std::vector<std::string> types;
        for (const QJsonObject& line : transcript()) {
            if (line.contains(QStringLiteral("type")) && !line.contains(QStringLiteral("event"))) {
                types.push_back(line.value(QStringLiteral("type")).toString().toStdString());
            }
        }
        return types;
    }

    // The request types once the device has seen `count` of them (or after a second): a packet sent without
    // waiting for its answer, such as CONN_ABORT, may still be on its way when the sender returns.
    std::vector<std::string> packet_types_when(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::vector<std::string> types = packet_types();
        while (types.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            types = packet_types();
        }
        return types;
    }

    sim::testing::TempDir work_;
};

inline PlanEntry image_entry(std::string name, std::string id, std::string path, std::string cycle = "1") {
    PlanEntry entry;
    entry.cmd_type = CmdType::image;
    entry.name = std::move(name);
    entry.id = std::move(id);
    entry.path = std::move(path);
    entry.cycle = std::move(cycle);
    return entry;
}

inline PlanEntry command_entry(std::string name, std::optional<std::string> value = std::nullopt) {
    PlanEntry entry;
    entry.cmd_type = CmdType::command;
    entry.name = std::move(name);
    entry.value = std::move(value);
    return entry;
}

// The lines a piece of code prints on standard output.
class StdoutCapture {
  public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) {
            ::testing::internal::GetCapturedStdout();
        }
    }
    std::vector<std::string> lines() {
        taken_ = true;
        const std::string text = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> result;
        std::size_t begin = 0;
        while (begin < text.size()) {
            const std::size_t end = text.find('\n', begin);
            result.push_back(text.substr(begin, end - begin));
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
        return result;
    }

  private:
    bool taken_ = false;
};

using test::appear_in_order;

}  // namespace kuv::cli::testing
