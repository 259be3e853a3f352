#pragma once
// A simulator with pty devices, started from scenario JSON text, and the host's ends of their ports.

#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>

#include "sim/pty_transport.h"
#include "sim/simulator.h"
#include "sim_test_support.h"

namespace kuv::sim::testing {

class SimulatorFixture : public ::testing::Test {
  protected:
    void start(const std::string& scenario_json, int devices = 1,
               std::optional<std::filesystem::path> symlink = std::nullopt) {
        SimulatorOptions options;
        options.scenario = parse_scenario(QByteArray::fromStdString(scenario_json), "test scenario");
        options.device_count = devices;
        // Every start gets a folder of its own: a test may start several simulators one after another.
        output_ = out_.path() / ("run" + std::to_string(++runs_));
        options.output = output_;
        simulator_ = std::make_unique<Simulator>(std::move(options),
                                                 std::make_unique<PtyTransport>(devices, std::move(symlink)));
        simulator_->start();
    }

    // The host's end of device `index`'s port, opened on first use.
    HostPort& host(int index = 0) {
        auto& port = hosts_[index];
        if (!port) {
            port = std::make_unique<HostPort>(simulator_->device(index).force_load_address());
        }
        return *port;
    }

    std::filesystem::path device_folder(int index = 0) const {
        return output_ / ("dev" + std::to_string(index));
    }
    std::vector<QJsonObject> transcript(int index = 0) const {
        return read_json_lines(device_folder(index) / "transcript.jsonl");
    }
    // Data lengths of the device's DL_DATA packets, in order.
    std::vector<int> data_frame_lengths(int index = 0) const {
        std::vector<int> lengths;
        for (const QJsonObject& line : transcript(index)) {
            if (line.value(QStringLiteral("type")).toString() == QStringLiteral("DL_DATA")) {
                lengths.push_back(line.value(QStringLiteral("data_len")).toInt());
            }
        }
        return lengths;
    }
    Bytes stored_image(int order, std::uint32_t image_id, int index = 0) const {
        char name[64];
        std::snprintf(name, sizeof name, "%03d-id%x.bin", order, image_id);
        return read_file(device_folder(index) / "images" / name);
    }

    void TearDown() override {
        hosts_.clear();
        if (simulator_) {
            simulator_->stop();
        }
    }

    TempDir out_;
    int runs_ = 0;
    std::filesystem::path output_;
    std::unique_ptr<Simulator> simulator_;
    std::map<int, std::unique_ptr<HostPort>> hosts_;
};

}  // namespace kuv::sim::testing
