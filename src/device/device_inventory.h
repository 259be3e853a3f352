#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace kuv {

// A query of the device inventory failed, or the inventory could not be reached. The connection may be lost
// for good (the service restarted): callers open the inventory again before they repeat the query
// (InventoryConnection).
class InventoryQueryError : public IoError {
  public:
    using IoError::IoError;
};

// A device's key in the inventory could not be opened or read.
class InventoryKeyError : public IoError {
  public:
    using IoError::IoError;
};

// What the system knows about plugged devices: the force-load serial ports, the fastboot devices and where
// each device sits. On Windows this is the management class Win32_PnPEntity and the registry; on Linux the
// USB bus. An inventory object belongs to the thread that opened it (on Windows it sets that thread up for
// COM and releases it again when destroyed; a thread already in a single-threaded apartment keeps it).
class DeviceInventory {
  public:
    struct ForceLoadPort {
        // The device's identity in the inventory (Windows: its PNPDeviceID).
        std::string device_id;
        // Its friendly name, which carries the port name in parentheses, e.g. "... (COM7)".
        std::string caption;
    };
    struct FastbootDevice {
        std::string device_id;
        // The name the fastboot tool accepts after -s.
        std::string serial_number;
    };

    virtual ~DeviceInventory() = default;
    // The plugged force-load serial ports. Throws InventoryQueryError.
    virtual std::vector<ForceLoadPort> force_load_ports() = 0;
    // The plugged fastboot devices. Throws InventoryQueryError.
    virtual std::vector<FastbootDevice> fastboot_devices() = 0;
    // Where the device sits: equal for two devices exactly when they sit on the same physical port; nothing
    // when the inventory does not know it. Throws InventoryKeyError when the device's key cannot be read.
    virtual std::optional<std::string> location(const std::string& device_id) = 0;
};

using InventoryOpener = std::function<std::unique_ptr<DeviceInventory>()>;

// The running system's inventory (Windows builds only). Throws InventoryQueryError when it cannot be reached.
std::unique_ptr<DeviceInventory> open_device_inventory();

// The inventory's queries (WQL) and registry path on Windows.
namespace wmi {
// A WQL string literal holding `text`: in double quotes, with every backslash and double quote escaped by a
// backslash. WQL reads a lone backslash as an escape, so a PNPDeviceID pattern "USB\VID_..." must reach it
// as "USB\\VID_...".
std::string wql_string(std::string_view text);
// Caption and PNPDeviceID of the force-load serial ports, exactly:
//   select Caption,PNPDeviceID from Win32_PnPEntity where PNPDeviceID like "USB\\VID_12D1&PID_FF88%" and
//   PNPClass ="Ports"
// (one line, the vendor id in four upper-case hexadecimal digits).
std::string force_load_ports_query();
// PNPDeviceID of the fastboot interfaces.
std::string fastboot_devices_query();
// Registry key of a device under HKEY_LOCAL_MACHINE.
std::string device_key_path(std::string_view device_id);
inline constexpr std::string_view kLocationValueName = "LocationInformation";
// The serial number in a fastboot interface's PNPDeviceID: its last "\"-separated element.
std::string serial_from_device_id(std::string_view device_id);

// What a thread does with the answer of CoInitializeEx (an HRESULT). The inventory asks for the
// multithreaded apartment; a thread that already lives in a single-threaded one (the window's GUI thread)
// gets RPC_E_CHANGED_MODE: it keeps the apartment it has, which is not the inventory's to release.
enum class ComApartmentUse {
    joined,    // S_OK or S_FALSE: CoUninitialize when done
    existing,  // RPC_E_CHANGED_MODE: use the thread's apartment, do not uninitialise it
    failed,    // any other failure: the inventory cannot be reached
};
inline constexpr std::uint32_t kRpcChangedMode = 0x80010106;  // RPC_E_CHANGED_MODE
ComApartmentUse com_apartment_use(std::int32_t co_initialize_result);
}  // namespace wmi

}  // namespace kuv
