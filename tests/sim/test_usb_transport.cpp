// The simulator on emulated USB, as the real libusb in this process sees it: each device's force-load face at
// its own bus and port path, the image through the bulk endpoints, the last answer before the reboot, then
// the fastboot face at the same place. The executable has its own main(): it restarts itself under umockdev's
// preload.
#include <gtest/gtest.h>

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/usb_ids.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "usb_host.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;
using testing::BulkForceLoad;
using testing::SeenDevice;
using testing::UsbHost;
using usb::UsbPortPath;

TEST(UsbPortPaths, ReadsKuvPortNamesAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        std::optional<UsbPortPath> place;
    };
    const Case cases[] = {
        {"1-4", UsbPortPath{1, {4}}},
        {"/usb/1-2.4", UsbPortPath{1, {2, 4}}},
        {"255-1.2.3.4.5.6.255", UsbPortPath{255, {1, 2, 3, 4, 5, 6, 255}}},
        {"", std::nullopt},
        {"4", std::nullopt},
        {"1-", std::nullopt},
        {"-4", std::nullopt},
        {"1-2.", std::nullopt},
        {"1-.4", std::nullopt},
        {"0-4", std::nullopt},
        {"1-0", std::nullopt},
        {"1-04", std::nullopt},
        {"1-256", std::nullopt},
        {"1-4x", std::nullopt},
        {" 1-4", std::nullopt},
        {"usb/1-4", std::nullopt},
        {"1-1.2.3.4.5.6.7.8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.place) {
            EXPECT_EQ(usb::parse_port_path(c.text), *c.place);
            EXPECT_EQ(usb::port_name(*c.place),
                      std::string("/usb/") + (c.text[0] == '/' ? c.text + 5 : c.text));
        } else {
            EXPECT_THROW(usb::parse_port_path(c.text), Error);
        }
    }
    // Users are told device 0 is at /usb/1-4 unless they say otherwise.
    EXPECT_EQ(usb::default_port_paths(2), (std::vector<UsbPortPath>{{1, {4}}, {1, {5}}}));
}

TEST(UsbPortPaths, TransportRefusesPlacesThatCannotBeThereTogether) {
    struct Case {
        std::vector<UsbPortPath> places;
        std::string message;
    };
    const Case cases[] = {
        {{{1, {4}}, {1, {5}}, {1, {4}}}, "USB port 1-4 is given to devices 0 and 2"},
        {{{1, {2, 4}}, {1, {2}}}, "USB port 1-2.4 of device 0 lies behind 1-2, where device 1 hangs"},
        {{{1, {2}}, {1, {2, 4, 1}}}, "USB port 1-2.4.1 of device 1 lies behind 1-2, where device 0 hangs"},
        {{{1, {0}}}, "USB port numbers start at 1"},
    };
    for (const Case& c : cases) {
        try {
            usb::UsbTransport transport(c.places);
            ADD_FAILURE() << "accepted; expected: " << c.message;
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // The same port number on another bus, or behind another hub, is another place.
    usb::UsbTransport apart({{1, {4}}, {2, {4}}, {1, {1, 4}}, {1, {2, 4}}});
    EXPECT_EQ(apart.force_load_address(3), "/usb/1-2.4");
    EXPECT_THROW(apart.force_load_address(4), RangeError);
}

bool is_force_load(const std::optional<SeenDevice>& seen) {
    return seen && seen->vendor_id == kForceLoadVendorId && seen->product_id == kForceLoadProductId;
}

bool is_fastboot(const std::optional<SeenDevice>& seen) {
    return seen && seen->vendor_id == kFastbootVendorId && seen->product_id == kFastbootProductId;
}

class UsbSimulator : public ::testing::Test {
  protected:
    void start(const std::string& scenario_json, std::vector<UsbPortPath> places) {
        SimulatorOptions options;
        options.scenario = parse_scenario(QByteArray::fromStdString(scenario_json), "test scenario");
        options.device_count = static_cast<int>(places.size());
        options.output = out_.path() / "out";
        places_ = places;
        simulator_ = std::make_unique<Simulator>(std::move(options),
                                                 std::make_unique<usb::UsbTransport>(std::move(places)));
        host_ = std::make_unique<UsbHost>();  // after the testbed, which the transport made
        simulator_->start();
    }

    void TearDown() override {
        host_.reset();
        if (simulator_) {
            simulator_->stop();
        }
    }

    std::filesystem::path device_folder(int index) const {
        return out_.path() / "out" / ("dev" + std::to_string(index));
    }

    // Waits until the device has written `event` to its transcript.
    bool wait_for_event(int index, const char* event) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const QJsonObject& line :
                 testing::read_json_lines(device_folder(index) / "transcript.jsonl")) {
                if (line.value(QStringLiteral("event")).toString() == QLatin1String(event)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    testing::TempDir out_;
    std::vector<UsbPortPath> places_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<UsbHost> host_;
};

// Two devices behind two hubs, both on hub port 4: the host tells them apart by their port paths. Each one
// takes an image, and the host reads the ACK of CONN_END only once the device has decided to reboot: the
// answer must still reach it before the device leaves the bus.
TEST_F(UsbSimulator, EachDeviceRebootsFromForceLoadIntoFastbootAtItsOwnPort) {
    start(R"({"reboot": {"after_image": "0x1"}, "boot_delay_ms": 300})", {{1, {1, 4}}, {1, {2, 4}}});
    const std::vector<std::string> names{"/usb/1-1.4", "/usb/1-2.4"};
    std::vector<Bytes> images;
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE("device " + std::to_string(index));
        const UsbPortPath& place = places_[static_cast<std::size_t>(index)];
        const SimDevice& device = simulator_->device(index);
        EXPECT_EQ(device.force_load_address(), names[static_cast<std::size_t>(index)]);

        const auto rom = host_->wait_until(place, is_force_load);
        ASSERT_TRUE(is_force_load(rom));
        EXPECT_EQ(rom->manufacturer, "KUV Simulated SoC");
        EXPECT_EQ(rom->product, "USB Force Load");
        EXPECT_EQ(rom->bulk_out, 0x01);
        EXPECT_EQ(rom->bulk_in, 0x82);

        images.push_back(testing::pattern_bytes(40000 + 1000 * static_cast<std::size_t>(index),
                                                static_cast<std::uint32_t>(index) + 7));
        {
            BulkForceLoad session(host_->open_claimed(place), rom->bulk_out, rom->bulk_in);
            const auto answers = session.send_image(1, images.back(), [&] {
                EXPECT_TRUE(wait_for_event(index, "reboot")) << "the device did not decide to reboot";
            });
            EXPECT_EQ(answers, testing::all_acks(3)) << "the last ACK was lost at the reboot";
        }

        EXPECT_FALSE(host_->wait_until(place, [](const auto& seen) { return !seen; }))
            << "the force-load device stays";
        const auto bootloader = host_->wait_until(place, is_fastboot);
        ASSERT_TRUE(is_fastboot(bootloader));
        EXPECT_EQ(bootloader->serial, device.fastboot_serial());
        EXPECT_EQ(bootloader->serial, "tcp:127.0.0.1:" + std::to_string(device.fastboot_port()));
        EXPECT_NE(bootloader->address, rom->address) << "a new device on the bus gets a new address";
    }
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(testing::read_file(device_folder(index) / "images" / "001-id1.bin"),
                  images[static_cast<std::size_t>(index)]);
    }

    // A device that leaves fastboot takes its fastboot face along; the other one stays.
    simulator_->device(0).stop();
    EXPECT_FALSE(host_->wait_until(places_[0], [](const auto& seen) { return !seen; }));
    EXPECT_TRUE(is_fastboot(host_->look(places_[1])));
}

}  // namespace
}  // namespace kuv::sim

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
