#pragma once
// A host on the real libusb for the simulator's emulated USB devices: what it sees at a bus and port path,
// and force-load packets over the device's bulk endpoints written with the project's packet code. Used by
// the tests and by kuv_usb_probe, a program that joins kuv-devsim's testbed.

#include <libusb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kuv_packet.h"
#include "device/libusb_support_linux.h"
#include "sim/usb/usb_device_description.h"
#include "sim_test_support.h"

namespace kuv::sim::testing {

using UsbDevicePtr = kuv::libusb::DevicePtr;
using UsbHandlePtr = kuv::libusb::HandlePtr;

// What the host sees of the device at a place.
struct SeenDevice {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    int address = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    // Interface 0's first bulk OUT and first bulk IN endpoint in descriptor order; 0 when it has none.
    std::uint8_t bulk_out = 0;
    std::uint8_t bulk_in = 0;
};

class UsbHost {
  public:
    // In a process that emulates the devices, create the host after the testbed and end it before.
    UsbHost() : context_(kuv::libusb::make_context<std::runtime_error>()) {}

    UsbDevicePtr device_at(const usb::UsbPortPath& place) const {
        for (libusb_device* device : kuv::libusb::DeviceList::of<std::runtime_error>(context_.get())) {
            std::uint8_t ports[8];
            const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
            if (libusb_get_bus_number(device) == place.bus && depth >= 0 &&
                std::vector<std::uint8_t>(ports, ports + depth) == place.ports) {
                return UsbDevicePtr(libusb_ref_device(device));
            }
        }
        return nullptr;
    }

    // The device at `place` now, with its strings; nullopt when nothing is there (or it went while looked
    // at).
    std::optional<SeenDevice> look(const usb::UsbPortPath& place) const {
        const UsbDevicePtr device = device_at(place);
        if (!device) {
            return std::nullopt;
        }
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device.get(), &descriptor);
        SeenDevice seen;
        seen.vendor_id = descriptor.idVendor;
        seen.product_id = descriptor.idProduct;
        seen.address = libusb_get_device_address(device.get());
        find_bulk_endpoints(device.get(), seen);
        libusb_device_handle* raw = nullptr;
        if (libusb_open(device.get(), &raw) != 0) {
            return std::nullopt;
        }
        const UsbHandlePtr handle(raw);
        seen.manufacturer = string_of(raw, descriptor.iManufacturer);
        seen.product = string_of(raw, descriptor.iProduct);
        seen.serial = string_of(raw, descriptor.iSerialNumber);
        return seen;
    }

    // Looks every 5 ms until `wanted` holds for what is at `place`, at most for `limit`: the host learns of
    // plugged and unplugged devices from hotplug events, a moment after the emulation changes. Returns the
    // last look.
    std::optional<SeenDevice> wait_until(const usb::UsbPortPath& place,
                                         const std::function<bool(const std::optional<SeenDevice>&)>& wanted,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto seen = look(place);
        while (!wanted(seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = look(place);
        }
        return seen;
    }

    UsbHandlePtr open_claimed(const usb::UsbPortPath& place) const {
        const UsbDevicePtr device = device_at(place);
        libusb_device_handle* raw = nullptr;
        if (!device || libusb_open(device.get(), &raw) != 0) {
            return nullptr;
        }
        UsbHandlePtr handle(raw);
        return libusb_claim_interface(raw, 0) == 0 ? std::move(handle) : nullptr;
    }

  private:
    static std::string string_of(libusb_device_handle* handle, std::uint8_t index) {
        if (index == 0) {
            return "";
        }
        unsigned char text[256];
        const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
        return length < 0 ? "<error " + std::to_string(length) + ">"
                          : std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    }

    static void find_bulk_endpoints(libusb_device* device, SeenDevice& seen) {
        libusb_config_descriptor* raw_config = nullptr;
        if (libusb_get_active_config_descriptor(device, &raw_config) != 0) {
            return;
        }
        const kuv::libusb::ConfigPtr config(raw_config);
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
            for (int i = 0; i < interface.bNumEndpoints; ++i) {
                const libusb_endpoint_descriptor& endpoint = interface.endpoint[i];
                if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
                    continue;
                }
                std::uint8_t& slot =
                    (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0 ? seen.bulk_in : seen.bulk_out;
                if (slot == 0) {
                    slot = endpoint.bEndpointAddress;
                }
            }
        }
    }

    kuv::libusb::ContextPtr context_;
};

// The force-load protocol over a claimed device's bulk endpoints: a request packet is one bulk OUT transfer,
// its answer one bulk IN transfer.
class BulkForceLoad {
  public:
    BulkForceLoad(UsbHandlePtr handle, std::uint8_t out, std::uint8_t in)
        : handle_(std::move(handle)), out_(out), in_(in) {}

    bool write(Bytes bytes) {
        int done = 0;
        return libusb_bulk_transfer(handle_.get(), out_, bytes.data(), static_cast<int>(bytes.size()), &done,
                                    2000) == 0 &&
               done == static_cast<int>(bytes.size());
    }

    // The answer; nullopt when the device is gone or nothing came.
    std::optional<Bytes> read() {
        Bytes answer(512);  // a whole packet: an answer never overflows it
        int done = 0;
        if (libusb_bulk_transfer(handle_.get(), in_, answer.data(), static_cast<int>(answer.size()), &done,
                                 2000) != 0) {
            return std::nullopt;
        }
        answer.resize(static_cast<std::size_t>(done));
        return answer;
    }

    // One image with stop-and-wait, as HostPort::send_image. `before_last_read` runs between sending
    // CONN_END and reading its answer.
    std::vector<std::string> send_image(std::uint32_t image_id, const Bytes& image,
                                        const std::function<void()>& before_last_read = {}) {
        std::vector<std::string> answers;
        const auto step = [&](const Bytes& request, bool last = false) {
            if (!write(request)) {
                answers.push_back("write failed");
                return false;
            }
            if (last && before_last_read) {
                before_last_read();
            }
            answers.push_back(classify(read()));
            return answers.back() == "ACK";
        };
        if (!step(packet_bytes(PacketType::CONN_START)) ||
            !step(packet_bytes(PacketType::DL_INFO,
                               {image_id, static_cast<std::int64_t>(image.size()), 0, {}, 0}))) {
            return answers;
        }
        constexpr std::size_t kFrame = 16372;
        for (std::size_t offset = 0; offset < image.size(); offset += kFrame) {
            if (!step(data_packet(image.data() + offset, std::min(kFrame, image.size() - offset)))) {
                return answers;
            }
        }
        step(packet_bytes(PacketType::CONN_END), true);
        return answers;
    }

  private:
    UsbHandlePtr handle_;
    std::uint8_t out_;
    std::uint8_t in_;
};

}  // namespace kuv::sim::testing
