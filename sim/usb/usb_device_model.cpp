/*
 * Emulates a USB device between a host that submits and reaps URBs and a device side that
 * exchanges byte chunks with it. OUT data passes through from_host_ to receive(), while chunks
 * from send() wait in to_host_ until deliver_locked() pairs them with IN URBs. Finished URBs go to
 * a queue per client, from which reap() takes them. One mutex guards the changing state: functions
 * ending in _locked expect it held, and the completion listener runs without it. To close without
 * losing answers, call let_host_take_answers() before unplug(), which drops undelivered data.
 */
#include "sim/usb/usb_device_model.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kuv::sim::usb {
namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::size_t kSetupPacketSize = 8;

// Standard request codes (bRequest).
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

// Values of the low five bits of a setup packet's request type.
enum Recipient : std::uint8_t { kToDevice = 0, kToInterface = 1, kToEndpoint = 2 };

// List order decides, not the address. With no match the result is nullopt, which equals no
// endpoint address, so submit() then treats every endpoint of that direction as a decoy.
std::optional<std::uint8_t> first_bulk(const std::vector<UsbEndpoint>& endpoints, bool in) {
    for (const UsbEndpoint& endpoint : endpoints) {
        if (endpoint.type == EndpointType::Bulk && ((endpoint.address & kDirectionIn) != 0) == in) {
            return endpoint.address;
        }
    }
    return std::nullopt;
}

// Setup packet fields are little-endian: bytes 0x34 0x12 give 0x1234. The caller must make sure
// that at + 1 lies inside the buffer.
std::uint16_t read16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

// The driver name is stored twice: kernel_driver_ is the current binding and is cleared on detach,
// while own_kernel_driver_ keeps the name for connect_kernel_driver().
UsbDeviceModel::UsbDeviceModel(const UsbDeviceDescription& description)
    : descriptors_(description),
      speed_(description.speed),
      endpoints_(description.endpoints),
      data_out_(first_bulk(description.endpoints, false)),
      data_in_(first_bulk(description.endpoints, true)),
      data_in_packet_size_(bulk_max_packet_size(description.speed)),
      own_kernel_driver_(description.kernel_driver),
      kernel_driver_(description.kernel_driver) {}

std::string UsbDeviceModel::kernel_driver() const {
    std::lock_guard lock(mutex_);
    return kernel_driver_;
}

int UsbDeviceModel::disconnect_kernel_driver(ClientId client, bool claim) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    // The driver must be cleared before the claim below, since check_interface_locked() answers
    // EBUSY while one is bound. With `claim` set, finding no driver is not an error.
    if (!kernel_driver_.empty()) {
        kernel_driver_.clear();
        kernel_driver_detached_ = true;
    } else if (!claim) {
        return ENODATA;
    }
    return claim ? check_interface_locked(client, 0) : 0;
}

int UsbDeviceModel::connect_kernel_driver() {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    // While a client owns the interface nothing is bound, yet the call still returns 0. Together
    // with the check on claiming, this keeps a bound driver and an owner from existing at the same
    // time.
    if (!interface_owner_) {
        kernel_driver_ = own_kernel_driver_;
    }
    return 0;
}

bool UsbDeviceModel::kernel_driver_was_detached() const {
    std::lock_guard lock(mutex_);
    return kernel_driver_detached_;
}

void UsbDeviceModel::set_completion_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    completion_listener_ = std::move(listener);
}

void UsbDeviceModel::notify_completion() {
    // The listener is copied under the lock and called after it is released. The mutex is not
    // recursive, so a listener that calls reap() would deadlock if it ran with the lock held.
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = completion_listener_;
    }
    if (listener) {
        listener();
    }
}

// Needs no lock, because endpoints_ never changes after construction. For the same reason the
// returned pointer stays valid as long as the model lives.
const UsbEndpoint* UsbDeviceModel::find_endpoint(std::uint8_t address) const {
    const auto found =
        std::find_if(endpoints_.begin(), endpoints_.end(),
                     [address](const UsbEndpoint& endpoint) { return endpoint.address == address; });
    return found == endpoints_.end() ? nullptr : &*found;
}

int UsbDeviceModel::check_connected() const {
    std::lock_guard lock(mutex_);
    return unplugged_ ? ENODEV : 0;
}

// usbfs claims an interface implicitly for a file that uses it without claiming it first.
int UsbDeviceModel::check_interface_locked(ClientId client, unsigned interface) {
    if (interface != 0) {
        return ENOENT;
    }
    // The current owner passes this test again, so repeated claims by one client succeed.
    if ((interface_owner_ && *interface_owner_ != client) || !kernel_driver_.empty()) {
        return EBUSY;
    }
    interface_owner_ = client;
    return 0;
}

int UsbDeviceModel::claim_interface(ClientId client, unsigned interface) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    return check_interface_locked(client, interface);
}

int UsbDeviceModel::release_interface(ClientId client, unsigned interface) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    if (interface != 0) {
        return ENOENT;
    }
    // An empty owner also differs from `client`, so releasing an interface that nobody claimed
    // gives EINVAL too.
    if (interface_owner_ != client) {
        return EINVAL;
    }
    interface_owner_.reset();
    return 0;
}

int UsbDeviceModel::set_interface(ClientId client, unsigned interface, unsigned alt_setting) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    if (const int error = check_interface_locked(client, interface)) {
        return error;
    }
    // Only alternate setting 0 exists. The implicit claim made above stays in place even when
    // another setting is refused.
    return alt_setting == 0 ? 0 : EINVAL;
}

int UsbDeviceModel::set_configuration(ClientId client, int value) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    // Choosing the active configuration again succeeds for any client, whoever owns the interface,
    // and changes no state.
    if (value == kConfigurationValue) {
        return 0;
    }
    // Unconfiguring or choosing a configuration the device lacks: usbfs refuses while another file holds an
    // interface, and the device has no other configuration.
    if (interface_owner_ && *interface_owner_ != client) {
        return EBUSY;
    }
    return EINVAL;
}

int UsbDeviceModel::clear_halt(ClientId client, unsigned endpoint) {
    std::lock_guard lock(mutex_);
    if (unplugged_) {
        return ENODEV;
    }
    // The range is checked before narrowing: 0x181 cut to eight bits would become 0x81 and could
    // match a real endpoint.
    if (endpoint > 0xFF || find_endpoint(static_cast<std::uint8_t>(endpoint)) == nullptr) {
        return ENOENT;
    }
    // The model keeps no halt state, so all that is left to enforce is access to the interface.
    return check_interface_locked(client, 0);
}

// Errors found here are returned directly and queue no completion. An accepted control or OUT
// transfer completes before the call returns, while an IN transfer may stay pending.
int UsbDeviceModel::submit(ClientId client, const UrbSubmission& submission) {
    bool delivered = false;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) {
            return ENODEV;
        }
        if (submission.buffer_length < 0) {
            return EINVAL;
        }
        const auto type = static_cast<UrbType>(submission.type);
        // Masking the direction bit makes 0x00 and 0x80 both mean the control endpoint, which
        // needs no entry in endpoints_.
        if ((submission.endpoint & 0x7F) == 0) {
            if (type != UrbType::Control) {
                return EINVAL;
            }
            return submit_control_locked(client, submission);
        }
        const UsbEndpoint* endpoint = find_endpoint(submission.endpoint);
        if (endpoint == nullptr) {
            return ENOENT;
        }
        if (const int error = check_interface_locked(client, 0)) {
            return error;
        }
        const bool type_fits = (type == UrbType::Bulk) ||  // usbfs runs a bulk URB on an interrupt endpoint
                               (type == UrbType::Interrupt && endpoint->type == EndpointType::Interrupt);
        if (!type_fits) {
            return EINVAL;
        }
        const bool in = (submission.endpoint & kDirectionIn) != 0;
        if (!in) {
            // A zero-length OUT transfer completes like any other but is not queued, so receive()
            // does not see it.
            if (submission.endpoint == data_out_ && !submission.buffer.empty()) {
                from_host_.push_back(submission.buffer);
                from_host_ready_.notify_one();
            }
            UrbCompletion done;
            done.urb = submission.urb;
            // The full length is reported for decoy endpoints as well, so the host cannot tell
            // from the result that the data was dropped.
            done.actual_length = submission.buffer_length;
            completed_[client].push_back(std::move(done));
            return 0;
        }
        PendingUrb pending{client, submission.urb, submission.buffer_length};
        if (submission.endpoint == data_in_) {
            pending_data_in_.push_back(pending);
            // Chunks sent before this URB arrived may already be waiting, in which case it
            // completes right here.
            delivered = deliver_locked();
        } else {
            // A parked URB leaves this list only through discard(), client_closed() or unplug().
            parked_.push_back(pending);
        }
    }
    // notify_completion() locks the mutex itself, so it has to wait until the block above has
    // released it.
    if (delivered) {
        notify_completion();
    }
    return 0;
}

// Requests aimed at an interface or endpoint claim interface 0 for the client as a side effect.
// The low byte of the index names the target. Requests to the device or other recipients need no
// claim, so descriptors can be read while a driver is bound.
int UsbDeviceModel::check_control_recipient_locked(ClientId client, std::uint8_t request_type,
                                                   std::uint16_t index) {
    switch (request_type & 0x1F) {
        case kToInterface:
            return check_interface_locked(client, index & 0xFF);
        case kToEndpoint:
            if (find_endpoint(static_cast<std::uint8_t>(index & 0xFF)) == nullptr) {
                return ENOENT;
            }
            return check_interface_locked(client, 0);
        default:
            return 0;
    }
}

int UsbDeviceModel::submit_control_locked(ClientId client, const UrbSubmission& submission) {
    // Both the stated length and the bytes actually supplied must cover the setup packet, because
    // the reads below index up to byte 7.
    if (submission.buffer_length < static_cast<int>(kSetupPacketSize) ||
        submission.buffer.size() < kSetupPacketSize) {
        return EINVAL;
    }
    const Bytes& buffer = submission.buffer;
    const std::uint8_t request_type = buffer[0];
    const std::uint8_t request = buffer[1];
    const std::uint16_t value = read16(buffer, 2);
    const std::uint16_t index = read16(buffer, 4);
    const std::uint16_t length = read16(buffer, 6);
    // The data stage has to fit behind the setup packet: a buffer of 26 bytes allows a length of
    // at most 18.
    if (length > submission.buffer_length - static_cast<int>(kSetupPacketSize)) {
        return EINVAL;
    }
    if (const int error = check_control_recipient_locked(client, request_type, index)) {
        return error;
    }
    UrbCompletion done;
    done.urb = submission.urb;
    done.data_offset = kSetupPacketSize;
    // Bits 5 and 6 hold the request type. 0x80 gives 0, a standard request; 0xC0 gives 2, a vendor
    // request, which ends in a stall below.
    const bool standard = ((request_type >> 5) & 3) == 0;
    if ((request_type & kDirectionIn) != 0) {
        std::optional<Bytes> answer;
        if (standard) {
            answer = answer_standard_in(request_type, request, value, index);
        }
        if (answer) {
            // The host gets no more than it asked for: an 18-byte answer to a request for 8 bytes
            // is cut to 8. A shorter answer is not padded.
            answer->resize(std::min<std::size_t>(answer->size(), length));
            done.actual_length = static_cast<int>(answer->size());
            done.in_data = std::move(*answer);
        } else {
            // A refused request is a stall, reported in the completion's status. The submission
            // itself still returns 0.
            done.status = -EPIPE;
        }
    } else if (standard && accept_standard_out(request_type, request, value)) {
        done.actual_length = length;
    } else {
        done.status = -EPIPE;
    }
    completed_[client].push_back(std::move(done));
    return 0;
}

std::optional<Bytes> UsbDeviceModel::answer_standard_in(std::uint8_t request_type, std::uint8_t request,
                                                        std::uint16_t value, std::uint16_t index) const {
    const auto recipient = static_cast<std::uint8_t>(request_type & 0x1F);
    if (request == kGetStatus && recipient <= kToEndpoint) {
        return Bytes{0, 0};
    }
    // The value's high byte is the descriptor type and its low byte the index, so 0x0302 asks for
    // type 3, index 2.
    if (recipient == kToDevice && request == kGetDescriptor) {
        return descriptors_.get_descriptor(static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(value & 0xFF), index);
    }
    if (recipient == kToDevice && request == kGetConfiguration) {
        return Bytes{kConfigurationValue};
    }
    if (recipient == kToInterface && request == kGetInterface) {
        return Bytes{0};
    }
    return std::nullopt;
}

// Accepted requests change nothing in the model. Only the one existing configuration and alternate
// setting 0 can be selected; a false result becomes a stall.
bool UsbDeviceModel::accept_standard_out(std::uint8_t request_type, std::uint8_t request,
                                         std::uint16_t value) const {
    const auto recipient = static_cast<std::uint8_t>(request_type & 0x1F);
    switch (request) {
        case kSetConfiguration:
            return recipient == kToDevice && value == kConfigurationValue;
        case kSetInterface:
            return recipient == kToInterface && value == 0;
        case kClearFeature:
        case kSetFeature:
            return recipient <= kToEndpoint;
        default:
            return false;
    }
}

// Each round completes the oldest pending URB. With 512-byte packets and a 1000-byte chunk, a
// 512-byte URB takes 512 bytes and leaves 488 for the next one. A 700-byte URB also gets 512, but
// ends with -EOVERFLOW, and the other 488 are discarded. A URB with room for all 1000 finishes the
// chunk. The caller must call notify_completion() after unlocking when this returns true.
bool UsbDeviceModel::deliver_locked() {
    bool delivered = false;
    while (!pending_data_in_.empty() && !to_host_.empty()) {
        const PendingUrb urb = pending_data_in_.front();
        pending_data_in_.pop_front();
        // This is a reference into the queue, so the bytes must be copied out before pop_front()
        // below destroys the chunk.
        const Bytes& chunk = to_host_.front();
        const std::size_t remaining = chunk.size() - to_host_offset_;
        const auto room = static_cast<std::size_t>(urb.length);
        UrbCompletion done;
        done.urb = urb.urb;
        done.device_bytes = true;
        std::size_t take = remaining;
        bool chunk_done = true;
        if (remaining > room) {
            if (room % data_in_packet_size_ == 0) {
                take = room;  // full at a packet boundary: the rest of the send waits for the next URB
                chunk_done = false;
            } else {
                take = room / data_in_packet_size_ * data_in_packet_size_;
                done.status = -EOVERFLOW;
            }
        }
        const auto first = chunk.begin() + static_cast<std::ptrdiff_t>(to_host_offset_);
        done.in_data.assign(first, first + static_cast<std::ptrdiff_t>(take));
        done.actual_length = static_cast<int>(take);
        if (chunk_done) {
            to_host_.pop_front();
            to_host_offset_ = 0;
        } else {
            to_host_offset_ += take;
        }
        completed_[urb.client].push_back(std::move(done));
        delivered = true;
    }
    return delivered;
}

ReapResult UsbDeviceModel::reap(ClientId client) {
    std::lock_guard lock(mutex_);
    ReapResult result;
    const auto found = completed_.find(client);
    // Finished URBs are handed out even after an unplug; ENODEV appears only once this client's
    // queue is empty.
    if (found != completed_.end() && !found->second.empty()) {
        result.urb = std::move(found->second.front());
        found->second.pop_front();
        // let_host_take_answers() may be waiting for this very completion, so it gets to check its
        // condition again.
        if (device_leaving_ && result.urb.device_bytes) {
            host_took_answers_.notify_all();
        }
        return result;
    }
    result.error = unplugged_ ? ENODEV : EAGAIN;
    const auto of_client = [client](const PendingUrb& pending) { return pending.client == client; };
    result.urbs_in_flight = std::any_of(pending_data_in_.begin(), pending_data_in_.end(), of_client) ||
                            std::any_of(parked_.begin(), parked_.end(), of_client);
    return result;
}

int UsbDeviceModel::discard(ClientId client, UrbAddress urb) {
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) {
            return ENODEV;
        }
        // The client must match as well, since separate host processes may use the same address
        // for different URBs.
        const auto same = [client, urb](const PendingUrb& pending) {
            return pending.client == client && pending.urb == urb;
        };
        auto in_data = std::find_if(pending_data_in_.begin(), pending_data_in_.end(), same);
        auto in_parked = std::find_if(parked_.begin(), parked_.end(), same);
        if (in_data != pending_data_in_.end()) {
            pending_data_in_.erase(in_data);
        } else if (in_parked != parked_.end()) {
            parked_.erase(in_parked);
        } else {
            return EINVAL;  // completed already, or never submitted: nothing to cancel
        }
        UrbCompletion done;
        done.urb = urb;
        // Cancelling does not drop the URB: the host still has to reap it, with -ENOENT as its
        // status.
        done.status = -ENOENT;
        completed_[client].push_back(std::move(done));
    }
    notify_completion();
    return 0;
}

void UsbDeviceModel::client_closed(ClientId client) {
    std::lock_guard lock(mutex_);
    // Notifying before the erasures is fine, because a woken waiter cannot check its condition
    // until this function releases the mutex.
    host_took_answers_.notify_all();  // what this host had not taken is gone with it
    const auto of_client = [client](const PendingUrb& pending) { return pending.client == client; };
    pending_data_in_.erase(std::remove_if(pending_data_in_.begin(), pending_data_in_.end(), of_client),
                           pending_data_in_.end());
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(), of_client), parked_.end());
    completed_.erase(client);
    if (interface_owner_ == client) {
        interface_owner_.reset();
    }
}

std::optional<Bytes> UsbDeviceModel::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    from_host_ready_.wait_for(lock, timeout,
                              [this] { return unplugged_ || device_leaving_ || !from_host_.empty(); });
    // Closing is tested before the queue, so OUT data still waiting is not returned once the
    // device is leaving.
    if (unplugged_ || device_leaving_) {
        throw LinkClosed();
    }
    if (from_host_.empty()) {
        return std::nullopt;
    }
    Bytes bytes = std::move(from_host_.front());
    from_host_.pop_front();
    return bytes;
}

void UsbDeviceModel::send(const Bytes& bytes) {
    bool delivered = false;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_ || device_leaving_) {
            throw LinkClosed();
        }
        // Empty chunks are queued too, and each completes one IN URB with zero bytes. The call
        // does not wait for the host to take anything.
        to_host_.push_back(bytes);
        delivered = deliver_locked();
    }
    if (delivered) {
        notify_completion();
    }
}

// Device bytes can be held up in two places: in to_host_ without a URB, or in a completion not yet
// reaped. Control answers do not count, as device_bytes is set only in deliver_locked().
bool UsbDeviceModel::answers_outstanding_locked() const {
    if (!to_host_.empty()) {
        return true;
    }
    for (const auto& [client, completions] : completed_) {
        for (const UrbCompletion& done : completions) {
            if (done.device_bytes) {
                return true;
            }
        }
    }
    return false;
}

bool UsbDeviceModel::let_host_take_answers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!device_leaving_) {
        device_leaving_ = true;
        from_host_ready_.notify_all();  // a receive waiting on another thread ends with LinkClosed
    }
    // The wait also ends on an unplug, which throws queued bytes away, so the last test turns that
    // case into false. A timeout gives false as well.
    return host_took_answers_.wait_for(lock, limit, [this] {
        return unplugged_ || !answers_outstanding_locked();
    }) && !unplugged_;
}

bool UsbDeviceModel::unplug() {
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) {
            return false;
        }
        unplugged_ = true;
        // Pending URBs become completions the host can still reap. Those finished earlier stay
        // ahead of them in each client's queue, since completed_ is not cleared.
        const auto end_with_no_device = [this](const PendingUrb& pending) {
            UrbCompletion done;
            done.urb = pending.urb;
            done.status = -ENODEV;
            completed_[pending.client].push_back(std::move(done));
        };
        std::for_each(pending_data_in_.begin(), pending_data_in_.end(), end_with_no_device);
        std::for_each(parked_.begin(), parked_.end(), end_with_no_device);
        pending_data_in_.clear();
        parked_.clear();
        to_host_.clear();
        to_host_offset_ = 0;
        from_host_.clear();
        interface_owner_.reset();
    }
    // Wakes both kinds of waiter: receive() throws LinkClosed and let_host_take_answers() returns
    // false.
    from_host_ready_.notify_all();
    host_took_answers_.notify_all();
    notify_completion();
    return true;
}

}  // namespace kuv::sim::usb
