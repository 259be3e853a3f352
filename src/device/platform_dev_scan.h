#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "core/event_flag.h"
#include "device/console.h"
#include "device/fastboot_follower.h"
#include "device/port_address.h"

namespace kuv {

// The console's follower of a force-load port to its fastboot device: a thread that runs a FastbootFollower
// and publishes what it finds. It notes the port's location when started, waits until the session says the
// force-load port has gone (event), then polls once a second for a fastboot device at that location and
// publishes its serial number. What it comes upon is printed through the session's Console.
//
// The session thread owns the scan: it starts it, sets `event`, reads the published fields through props()
// and destroys it, which stops the thread and waits for it (promptly: every wait of the scan wakes on stop).
class PlatformDevScan {
  public:
    // The shared fields. The scan publishes `fastboot_sn` whole and `is_usb_serial` only after
    // `physical_port`.
    struct Props {
        std::string com_name;
        std::string fastboot_sn;
        // Set once the port's location is known: the fastboot device can be looked for.
        bool is_usb_serial = false;
        // Windows: the port's LocationInformation; empty on Linux, where bus and port path are the location.
        std::string physical_port;
    };

    using Sources = FollowerSources;
    // The running platform's sources.
    static Sources platform_sources();

    // One-shot signal from the session: the force-load port has gone offline.
    class Event {
      public:
        void set() { scan_.go_ahead_.set(); }
        bool is_set() const { return scan_.go_ahead_.is_set(); }

      private:
        friend class PlatformDevScan;
        explicit Event(PlatformDevScan& scan) : scan_(scan) {}
        PlatformDevScan& scan_;
    };

    explicit PlatformDevScan(const PortAddress& port, Console console = {});
    PlatformDevScan(const PortAddress& port, Console console, Sources sources);
    ~PlatformDevScan();
    PlatformDevScan(const PlatformDevScan&) = delete;
    PlatformDevScan& operator=(const PlatformDevScan&) = delete;

    // Starts the thread (once).
    void start();
    // Asks the thread to end and waits for it. Also done by the destructor.
    void stop();
    // A consistent copy of the shared fields, safe from any thread.
    Props props() const;
    // Whether the thread has ended on its own (found, or gave up).
    bool finished() const;

    Event event{*this};

  private:
    class Words;

    void run();

    Console console_;
    Sources sources_;
    EventFlag go_ahead_;
    EventFlag stop_;

    mutable std::mutex mutex_;
    Props props_;            // guarded by mutex_
    bool finished_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kuv
