#pragma once

// What a window burn engine needs from the panel that hosts it: the open port and the device's name. The
// device panel implements these with its widgets; tests implement them without.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/kuv_packet.h"
#include "device/device_io.h"
#include "device/port_names.h"
#include "engine/panel_stage.h"
#include "plans/window_config.h"

namespace kuv::engine {

// The open port to a force-load device as the burn engine uses it: the device channel, which the engine's
// thread alone reads and writes, and an interruption that may come from any thread.
class BurnChannel {
  public:
    explicit BurnChannel(std::unique_ptr<DeviceIo> open_device) : device_(std::move(open_device)) {}
    ~BurnChannel() { device_->close(); }
    BurnChannel(const BurnChannel&) = delete;
    BurnChannel& operator=(const BurnChannel&) = delete;

    // The channel: a tty or a Windows serial port, whose reads gather a whole reply, or the USB bulk
    // channel, whose one transfer carries a whole reply.
    DeviceIo& device() { return *device_; }
    bool is_open() const { return !interrupted_; }
    // Ends a pending read or write at once (it fails) without waiting for the device, from any thread; the
    // channel is unusable from then on and is closed by its owner's thread when it is destroyed.
    void interrupt() noexcept {
        interrupted_ = true;
        device_->interrupt();
    }

  private:
    std::unique_ptr<DeviceIo> device_;
    std::atomic<bool> interrupted_{false};
};

// The read time-out of a window port: a read that finds nothing returns after it.
inline constexpr double kBurnReadTimeoutSeconds = 0.5;

// The channel a window opens to a force-load port at a baud rate: the serial port of a COM or /dev/ name, the
// USB bulk channel of a /usb/ name, with the window's read time-out (a shorter one in tests only). Opened
// before it is returned. Throws DeviceIoBaseError.
std::unique_ptr<BurnChannel> open_burn_channel(const PortAddress& port, int baud,
                                               double read_timeout_seconds = kBurnReadTimeoutSeconds);
// The same for a bound force-load port; throws NumberFormatError for a name that names no port.
std::unique_ptr<BurnChannel> open_burn_channel(const ForceLoad& port, int baud,
                                               double read_timeout_seconds = kBurnReadTimeoutSeconds);
// The same for a port name, read by the running platform's rules; also throws NumberFormatError for a
// malformed /usb/ name.
std::unique_ptr<BurnChannel> open_burn_channel(const std::string& dev_name, int baud,
                                               double read_timeout_seconds = kBurnReadTimeoutSeconds);

// The members of its panel that an engine looks at during a run (what a run works on, its stage and
// configuration, is handed to the run: BurnRun; what it tells goes out as events). The panel changes them
// on the window's thread while the engine reads them from its own: an implementation returns copies.
class BurnHost {
  public:
    virtual ~BurnHost() = default;
    BurnHost() = default;
    BurnHost(const BurnHost&) = delete;
    BurnHost& operator=(const BurnHost&) = delete;

    // The name of the panel's device as its words and records carry it: the current stage's port name or
    // fastboot serial number.
    virtual std::string dev_name() const = 0;
    // The open port during a serial stage; nullptr when none is open.
    virtual BurnChannel* ser() = 0;
};

// The slot's device scanner, as far as the engine drives it.
class SlotScanner {
  public:
    virtual ~SlotScanner() = default;
    SlotScanner() = default;
    SlotScanner(const SlotScanner&) = delete;
    SlotScanner& operator=(const SlotScanner&) = delete;

    // Lets the scanner look for the fastboot device on the port (wakeup_event).
    virtual void wake_up() = 0;
    // Makes a running scanner end: stop_event, then wakeup_event.
    virtual void end() = 0;
    virtual bool running() const = 0;
};

}  // namespace kuv::engine
