#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/sim_link.h"
#include "sim/usb/usb_descriptors.h"
#include "sim/usb/usb_device_description.h"

namespace kuv::sim::usb {

// One open usbfs file of the host (one libusb device handle).
using ClientId = std::uint64_t;
// Where a URB lives in the host's memory; usbfs hands it back when the URB is reaped.
using UrbAddress = std::uint64_t;

// USBDEVFS_URB_TYPE_* values.
enum class UrbType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UrbSubmission {
    UrbAddress urb = 0;
    std::uint8_t type = 0;  // UrbType value as the host gave it
    std::uint8_t endpoint = 0;
    int buffer_length = 0;
    // The bytes of the host's buffer the device reads: the data of an OUT transfer, the setup packet (and OUT
    // data) of a control transfer. Empty for IN transfers.
    Bytes buffer;
};

struct UrbCompletion {
    UrbAddress urb = 0;
    int status = 0;  // 0 or a negative errno, as usbfs reports it in the URB
    int actual_length = 0;
    std::size_t data_offset = 0;  // where in_data goes in the host's buffer: 8 for control, after the setup
    Bytes in_data;                // bytes for the host's buffer
    bool device_bytes = false;    // an IN transfer on the data endpoint: it carries what the device sent
};

// The outcome of a reap: error 0 and a completed URB, or EAGAIN (nothing completed yet) or ENODEV (unplugged
// and nothing left).
struct ReapResult {
    int error = 0;
    UrbCompletion urb;
    bool urbs_in_flight = false;  // with EAGAIN: the host has URBs that have not completed yet
};

// An emulated USB device as its host sees it through usbfs: the kernel's rules for claiming interfaces and
// submitting, reaping and discarding URBs, the device's answers to standard control requests, and its data
// path. The device side (the simulator's engine) reads OUT transfers with receive() and answers with send().
//
// IN transfers follow the bus: the device sends each send() as packets of the endpoint's maximum packet size
// and ends it with a short or zero-length packet. A pending IN URB takes whole packets while they fit; it
// completes at the end of a send or when its buffer is full at a packet boundary, leaving the rest of that
// send for the next URB. A packet larger than the room left in the URB is babble: the URB completes with
// -EOVERFLOW and the rest of that send is lost. An empty send is a zero-length packet.
//
// Host calls return 0 or a positive errno, as the usbfs ioctl would set it. All members are thread-safe.
class UsbDeviceModel {
  public:
    explicit UsbDeviceModel(const UsbDeviceDescription& description);

    const DescriptorSet& descriptors() const { return descriptors_; }
    UsbSpeed speed() const { return speed_; }

    // --- host side (usbfs) ---
    int claim_interface(ClientId client, unsigned interface);
    int release_interface(ClientId client, unsigned interface);
    int set_interface(ClientId client, unsigned interface, unsigned alt_setting);
    int set_configuration(ClientId client, int value);
    int clear_halt(ClientId client, unsigned endpoint);
    int submit(ClientId client, const UrbSubmission& submission);
    ReapResult reap(ClientId client);
    int discard(ClientId client, UrbAddress urb);
    // ENODEV once unplugged, else 0: the answer of every call that is not a reap on a gone device.
    int check_connected() const;
    // The kernel driver bound to interface 0, empty when none is.
    std::string kernel_driver() const;
    // Detaches the bound driver (ENODATA when none is bound); claim: and claims the interface as well.
    int disconnect_kernel_driver(ClientId client, bool claim);
    // Binds the device's driver again, if it has one.
    int connect_kernel_driver();
    // Whether a host has ever detached the device's kernel driver.
    bool kernel_driver_was_detached() const;
    // The host closed its file: its URBs are dropped and its interface released.
    void client_closed(ClientId client);

    // Called, without the model's lock held, whenever a URB completes after its submission returned (an IN
    // transfer that got bytes, a cancelled or unplugged URB), so that a host waiting in a blocking reap can
    // be answered. Set it before the host can submit anything.
    void set_completion_listener(std::function<void()> listener);

    // --- device side (SimLink) ---
    // The bytes of the next OUT transfer on the data endpoint, or nullopt after `timeout`. Throws LinkClosed
    // once unplugged.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);
    // Queues bytes for the IN data endpoint (see the class comment). Throws LinkClosed once unplugged.
    void send(const Bytes& bytes);
    // The device leaves the bus: from now on receive and send throw LinkClosed, while the host may still take
    // what the device sent before. Waits until the host has reaped every transfer that carries device bytes
    // and nothing is left queued for it, or until `limit` has passed; returns at once when unplugged. Returns
    // whether the host took everything.
    bool let_host_take_answers(std::chrono::milliseconds limit);
    // Every pending URB completes with -ENODEV; later calls fail with ENODEV and the link is closed.
    // Returns false when the device was unplugged already.
    bool unplug();

  private:
    struct PendingUrb {
        ClientId client;
        UrbAddress urb;
        int length;
    };

    const UsbEndpoint* find_endpoint(std::uint8_t address) const;
    int check_interface_locked(ClientId client, unsigned interface);
    int submit_control_locked(ClientId client, const UrbSubmission& submission);
    int check_control_recipient_locked(ClientId client, std::uint8_t request_type, std::uint16_t index);
    std::optional<Bytes> answer_standard_in(std::uint8_t request_type, std::uint8_t request,
                                            std::uint16_t value, std::uint16_t index) const;
    bool accept_standard_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value) const;
    // Matches queued device bytes with pending IN URBs. Returns whether any URB completed.
    bool deliver_locked();
    bool answers_outstanding_locked() const;
    void notify_completion();

    const DescriptorSet descriptors_;
    const UsbSpeed speed_;
    const std::vector<UsbEndpoint> endpoints_;
    const std::optional<std::uint8_t> data_out_;
    const std::optional<std::uint8_t> data_in_;
    const std::size_t data_in_packet_size_;

    mutable std::mutex mutex_;
    std::condition_variable from_host_ready_;
    std::condition_variable host_took_answers_;
    const std::string own_kernel_driver_;
    std::string kernel_driver_;
    bool kernel_driver_detached_ = false;
    bool unplugged_ = false;
    bool device_leaving_ = false;  // the device side is closed; the host may still take its answers
    std::optional<ClientId> interface_owner_;
    std::deque<PendingUrb> pending_data_in_;  // waiting for device bytes, in submission order
    std::vector<PendingUrb> parked_;          // IN URBs on decoy endpoints: they never complete by themselves
    std::map<ClientId, std::deque<UrbCompletion>> completed_;
    std::deque<Bytes> to_host_;
    std::size_t to_host_offset_ = 0;  // bytes of to_host_.front() already delivered
    std::deque<Bytes> from_host_;
    std::function<void()> completion_listener_;
};

}  // namespace kuv::sim::usb
