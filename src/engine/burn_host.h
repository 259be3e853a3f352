#pragma once

// What a window burn engine and its timing guard need from the panel that hosts them, and where they send
// what they have to say. The device panel implements these with its widgets; tests implement them without.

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
    // Ends a pending read or write at once (it fails); the channel is closed from then on.
    void interrupt() noexcept {
        interrupted_ = true;
        device_->close();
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

// The members of its panel that an engine and its guard look at during a run (what a run works on, its stage
// and configuration, is handed to the run: BurnRun). The panel changes them on the window's thread while the
// engine and the guard read them from theirs: an implementation returns copies and reads its flag
// atomically.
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
    // Set by the panel when no stage is to run.
    virtual bool stop_flag() const = 0;
    // Shows the start text on the panel's start/stop button; the host makes the change on the window's
    // thread.
    virtual void show_start_text() = 0;
};

// How the progress bar looks.
enum class BarLook {
    normal,    // the normal look, value 0
    failed,    // the failure look (a red bar)
    finished,  // a full bar in the success colour
};

// The four signals of a panel's engine and guard, what the window's words for the engine's events
// (station::BurnWords) and the timing guard send: the panel turns them into its log view,
// progress bar and stop handling. Called on the engine's (or guard's) thread.
class BurnSignals {
  public:
    virtual ~BurnSignals() = default;
    BurnSignals() = default;
    BurnSignals(const BurnSignals&) = delete;
    BurnSignals& operator=(const BurnSignals&) = delete;

    // One line for the log view.
    virtual void log_msg(const std::string& text) = 0;
    // Progress bar value, 0 to 100.
    virtual void progress_value(int value) = 0;
    // Asks the panel to stop this device's download.
    virtual void stop_msg() = 0;
    // The bar's look.
    virtual void progress_color(BarLook look) = 0;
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
