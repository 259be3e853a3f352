#include "engine/burn_host.h"

#include <atomic>

#include "device/port_address.h"

namespace kuv::engine {
namespace {

// The device channels answer a read with a whole reply: a serial read gathers bytes until none wait, a USB
// read is one bulk transfer. So nothing is ever left waiting, and a time-out is an empty read.
class DeviceIoBurnChannel : public BurnChannel {
  public:
    explicit DeviceIoBurnChannel(std::unique_ptr<DeviceIo> device) : device_(std::move(device)) {}
    ~DeviceIoBurnChannel() override { device_->close(); }

    void write(const Bytes& data) override { device_->write(data); }
    void release_thread() noexcept override { device_->release_thread(); }
    Bytes read(std::size_t max_len) override {
        try {
            return device_->read(max_len);
        } catch (const DeviceIoTimeoutError&) {
            return {};
        }
    }
    std::size_t bytes_waiting() override { return 0; }
    bool is_open() const override { return !interrupted_; }
    void interrupt() noexcept override {
        interrupted_ = true;
        device_->close();
    }

  private:
    std::unique_ptr<DeviceIo> device_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

bool is_force_load_name(std::string_view dev_name) {
    return is_force_load_name(current_os(), dev_name);
}

bool is_force_load_name(Os os, std::string_view dev_name) {
    // "COM" as written, not upper-cased first: a fastboot serial number holding "com" in lower case (such as
    // "8com7a1") is not a serial port. The window's port names come from the system, in upper case.
    return check_force_load_dev(os, dev_name);
}

std::unique_ptr<BurnChannel> make_burn_channel(std::unique_ptr<DeviceIo> open_device) {
    return std::make_unique<DeviceIoBurnChannel>(std::move(open_device));
}

std::unique_ptr<BurnChannel> open_burn_channel(const std::string& dev_name, int baud,
                                               double read_timeout_seconds) {
    std::unique_ptr<DeviceIo> device =
        DeviceIoFactory::get_platform_device_io(parse_port_address(current_os(), dev_name));
    DeviceIoConfig config;
    config.port = dev_name;
    config.baud = baud;
    config.timeout = read_timeout_seconds;
    config.write_timeout = 30;
    device->configure(config);
    device->open();
    // Opened here, used by the engine's thread next.
    device->release_thread();
    return make_burn_channel(std::move(device));
}

}  // namespace kuv::engine
