// Friendly names of the serial ports from the device setup classes. Kept free of Qt so that it compiles with
// any Windows tool chain.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <setupapi.h>

#include <string>
#include <vector>

#include "core/utf_text.h"
#include "device/serial_ports.h"

namespace kuv {
namespace {

// The setup classes that hold serial ports: Ports (COM and LPT) and Modem (USB CDC devices may land there).
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kModemClass = {0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Registry string data without its terminating zeros, in UTF-8.
std::string registry_text(const std::vector<BYTE>& data, DWORD size) {
    // The size counts bytes: "COM7" with its terminator is 10 bytes, so 5 wide characters, of
    // which 4 are left after the loop. A value may also be stored without a terminator, and then
    // nothing is removed.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(text.size() * sizeof(wchar_t)),
              reinterpret_cast<BYTE*>(text.data()));
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return utf8_from_utf16(text);
}

// Owns the list of the present devices of one setup class. Copying is deleted because two owners
// would destroy the same handle twice.
class DeviceInfoList {
  public:
    explicit DeviceInfoList(const GUID& setup_class)
        : devices_(SetupDiGetClassDevsW(&setup_class, nullptr, nullptr, DIGCF_PRESENT)) {}
    DeviceInfoList(const DeviceInfoList&) = delete;
    DeviceInfoList& operator=(const DeviceInfoList&) = delete;
    ~DeviceInfoList() {
        if (valid()) {
            SetupDiDestroyDeviceInfoList(devices_);
        }
    }
    bool valid() const { return devices_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return devices_; }

  private:
    HDEVINFO devices_;
};

// Holds a device's hardware key open while it lives. The opening call reports failure as
// INVALID_HANDLE_VALUE and not as null, hence the comparisons with it.
class DeviceKey {
  public:
    DeviceKey(HDEVINFO devices, SP_DEVINFO_DATA& device)
        : key_(SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ)) {}
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    ~DeviceKey() {
        if (key_ != INVALID_HANDLE_VALUE) {
            RegCloseKey(key_);
        }
    }

    // The string value `name`, or empty.
    std::string text(const wchar_t* name) const {
        if (key_ == INVALID_HANDLE_VALUE) {
            return {};
        }
        std::vector<BYTE> data(512);
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        LONG result = RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
        // The size now holds the needed length in bytes, so one retry with a buffer of that length
        // follows; values up to 512 bytes take a single query.
        if (result == ERROR_MORE_DATA) {
            data.resize(size);
            result = RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
        }
        return result == ERROR_SUCCESS && type == REG_SZ ? registry_text(data, size) : std::string();
    }

  private:
    HKEY key_;
};

// Empty when the property cannot be read or is not a plain string. A name longer than 512 bytes
// fails the first call with ERROR_INSUFFICIENT_BUFFER, which leaves the needed length in size for
// the second.
std::string friendly_name(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    std::vector<BYTE> data(512);
    DWORD type = 0;
    DWORD size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, &type, data.data(),
                                           static_cast<DWORD>(data.size()), &size)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
        data.resize(size);
        if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, &type, data.data(),
                                               static_cast<DWORD>(data.size()), &size)) {
            return {};
        }
    }
    return type == REG_SZ ? registry_text(data, size) : std::string();
}

void add_class(const GUID& setup_class, FriendlyNames& names) {
    const DeviceInfoList devices(setup_class);
    if (!devices.valid()) {
        return;
    }
    SP_DEVINFO_DATA device{};
    // The enumeration refuses a structure whose size field is not set.
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices.get(), index, &device); ++index) {
        std::string port = DeviceKey(devices.get(), device).text(L"PortName");
        std::string name = friendly_name(devices.get(), device);
        if (!port.empty() && !name.empty()) {
            // A device lacking either text is left out. emplace keeps an entry that is already
            // there, so for a port name found twice the first one stands.
            names.emplace(std::move(port), std::move(name));
        }
    }
}

}  // namespace

FriendlyNames serial_port_friendly_names() {
    FriendlyNames names;
    // Ports goes first, so its name stands if the Modem class holds the same port name. A class
    // whose list cannot be opened adds nothing, and the other is still read.
    add_class(kPortsClass, names);
    add_class(kModemClass, names);
    return names;
}

}  // namespace kuv
