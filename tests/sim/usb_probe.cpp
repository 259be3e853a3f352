// kuv_usb_probe: a host that kuv-devsim -t usb starts inside its testbed (kuv-devsim ... -- kuv_usb_probe
// BOOT_IMAGE). For every simulated device in turn, through the real libusb and the real fastboot tool:
//   - finds the force-load device at KUV_SIM_PORT<n> (/usb/<bus>-<ports>) and prints what it sees;
//   - sends image 1 (pattern_bytes(30000 + 1000 n, n + 11)) over its bulk endpoints;
//   - waits until nothing is at the port, then until the fastboot device is there, and prints it;
//   - flashes BOOT_IMAGE to "boot" with fastboot -s <its serial>, then reboots it (each bounded to 20 s).
// Every step prints one line beginning "probe: device <n> "; a step that goes wrong prints "probe: FAILED"
// and the probe exits with 1 after the other devices.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/usb_ids.h"
#include "sim/usb/usb_transport.h"
#include "usb_host.h"

namespace {

using kuv::sim::testing::SeenDevice;
using kuv::sim::testing::UsbHost;

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? "" : value;
}

void say(int index, const std::string& text) {
    std::printf("probe: device %d %s\n", index, text.c_str());
    std::fflush(stdout);
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// The real fastboot tool, bounded; its output is shown when it fails.
int run_fastboot(const std::string& serial, const QStringList& arguments) {
    const auto run = kuv::sim::testing::run_fastboot(serial, arguments);
    if (run.exit_code != 0) {
        std::fprintf(stderr, "%s", run.output.c_str());
    }
    return run.exit_code;
}

bool has_ids(const std::optional<SeenDevice>& seen, std::uint16_t vendor, std::uint16_t product) {
    return seen && seen->vendor_id == vendor && seen->product_id == product;
}

// One device's life from the host side; false when a step went wrong (already printed).
bool probe_device(const UsbHost& host, int index, const std::string& boot_image) {
    const std::string name = env("KUV_SIM_PORT" + std::to_string(index));
    const auto fail = [index](const std::string& why) {
        say(index, "FAILED: " + why);
        return false;
    };
    kuv::sim::usb::UsbPortPath place;
    try {
        place = kuv::sim::usb::parse_port_path(name);
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    const auto rom = host.wait_until(place, [](const auto& seen) {
        return has_ids(seen, kuv::kForceLoadVendorId, kuv::kForceLoadProductId);
    });
    if (!has_ids(rom, kuv::kForceLoadVendorId, kuv::kForceLoadProductId)) {
        return fail("no force-load device at " + name);
    }
    say(index, "force-load " + hex4(rom->vendor_id) + ":" + hex4(rom->product_id) + " at " + name +
                   " manufacturer \"" + rom->manufacturer + "\" product \"" + rom->product + "\"");

    const kuv::Bytes image = kuv::sim::testing::pattern_bytes(30000 + 1000 * static_cast<std::size_t>(index),
                                                              static_cast<std::uint32_t>(index) + 11);
    std::vector<std::string> answers;
    {
        kuv::sim::testing::BulkForceLoad session(host.open_claimed(place), rom->bulk_out, rom->bulk_in);
        answers = session.send_image(1, image);
    }
    std::string joined;
    for (const auto& answer : answers) {
        joined += (joined.empty() ? "" : " ") + answer;
    }
    say(index, "image 1: " + joined);

    if (host.wait_until(place, [](const auto& seen) { return !seen; })) {
        return fail("the force-load device stays at " + name);
    }
    say(index, "gone from " + name);
    const auto bootloader = host.wait_until(place, [](const auto& seen) {
        return has_ids(seen, kuv::kFastbootVendorId, kuv::kFastbootProductId);
    });
    if (!has_ids(bootloader, kuv::kFastbootVendorId, kuv::kFastbootProductId)) {
        return fail("no fastboot device at " + name);
    }
    say(index, "fastboot " + hex4(bootloader->vendor_id) + ":" + hex4(bootloader->product_id) + " at " +
                   name + " serial " + bootloader->serial);
    if (bootloader->serial != env("KUV_SIM_FASTBOOT" + std::to_string(index))) {
        return fail("the fastboot serial is not KUV_SIM_FASTBOOT" + std::to_string(index));
    }
    const int flashed = run_fastboot(bootloader->serial, {QStringLiteral("flash"), QStringLiteral("boot"),
                                                          QString::fromStdString(boot_image)});
    say(index, "flash boot: exit " + std::to_string(flashed));
    const int rebooted = run_fastboot(bootloader->serial, {QStringLiteral("reboot")});
    say(index, "reboot: exit " + std::to_string(rebooted));
    return flashed == 0 && rebooted == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2 || env("KUV_SIM_DEVICES").empty()) {
        std::fprintf(stderr, "usage: kuv-devsim -t usb ... -- kuv_usb_probe BOOT_IMAGE\n");
        return 2;
    }
    const int devices = std::atoi(env("KUV_SIM_DEVICES").c_str());
    UsbHost host;
    bool ok = true;
    for (int index = 0; index < devices; ++index) {
        ok = probe_device(host, index, argv[1]) && ok;
    }
    return ok ? 0 : 1;
}
