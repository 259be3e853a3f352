// The device inventory on Windows: Win32_PnPEntity queried with WQL through COM, and the registry value
// LocationInformation of a device's key. Kept free of Qt so that it compiles with any Windows tool chain.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf_text.h"
#include "device/device_inventory.h"

namespace kuv {
namespace {

// Queries, key paths and value names arrive as UTF-8 while the wide Windows calls take UTF-16;
// widen and narrow convert at that border.
std::wstring widen(std::string_view text) {
    return utf16_from_utf8<wchar_t>(text);
}

// The size is passed in because registry text need not end in a null character.
std::string narrow(const wchar_t* text, std::size_t size) {
    return utf8_from_utf16(std::wstring_view(text, size));
}

// E_ACCESSDENIED from CoInitializeEx, for instance, reads "CoInitializeEx failed (0x80070005)".
// The code takes 10 characters and a terminator, which fits the 16-character buffer.
std::string hresult_text(const char* what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    return std::string(what) + " failed (" + code + ")";
}

// Owns one reference of a COM interface.
template <typename Interface>
class ComRef {
  public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { reset(); }

    // For calls that return an interface through a pointer argument. A reference still held is
    // released first, since the callee overwrites the pointer; the one it stores already counts as
    // ours, so no AddRef follows.
    Interface** out() {
        reset();
        return &pointer_;
    }
    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    void reset() {
        if (pointer_ != nullptr) {
            pointer_->Release();
            pointer_ = nullptr;
        }
    }

  private:
    Interface* pointer_ = nullptr;
};

// Owns a BSTR, the length-prefixed string that the WMI methods expect; an ordinary wide string has
// no such prefix. It must outlive the call it is passed to.
class BString {
  public:
    explicit BString(std::string_view text) : value_(SysAllocString(widen(text).c_str())) {}
    BString(const BString&) = delete;
    BString& operator=(const BString&) = delete;
    ~BString() { SysFreeString(value_); }
    BSTR get() const { return value_; }

  private:
    BSTR value_;
};

// Owns a VARIANT that a COM call fills in. It has to be initialised before the call and cleared
// afterwards, which frees a string it received.
class Variant {
  public:
    Variant() { VariantInit(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&value_); }
    VARIANT* get() { return &value_; }
    // Anything but a string, such as the VT_NULL of a property without a value, gives an empty
    // text.
    std::string text() const {
        if (value_.vt != VT_BSTR || value_.bstrVal == nullptr) {
            return {};
        }
        return narrow(value_.bstrVal, SysStringLen(value_.bstrVal));
    }

  private:
    VARIANT value_;
};

class RegistryKey {
  public:
    // Throws InventoryKeyError with the Windows error number, 2 for a key that does not exist. The
    // destructor does not run after that, and there is no open key to close.
    explicit RegistryKey(const std::string& path) {
        const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, KEY_READ, &key_);
        if (result != ERROR_SUCCESS) {
            key_ = nullptr;
            throw InventoryKeyError("cannot open registry key HKEY_LOCAL_MACHINE\\" + path + " (error " +
                                    std::to_string(result) + ")");
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }

    // Walks the values in index order; the string data of the first value with that name.
    std::optional<std::string> string_value(std::string_view wanted, const std::string& path) const {
        const std::wstring wanted_name = widen(wanted);
        for (DWORD index = 0;; ++index) {
            // A registry value name has at most 16383 characters, so with its terminator it fits,
            // and ERROR_MORE_DATA below can only concern the data.
            wchar_t name[16384];
            DWORD name_length = static_cast<DWORD>(std::size(name));
            DWORD type = 0;
            std::vector<BYTE> data(4096);
            DWORD data_size = static_cast<DWORD>(data.size());
            LONG result =
                RegEnumValueW(key_, index, name, &name_length, nullptr, &type, data.data(), &data_size);
            // data_size now holds the number of bytes needed, so the same index is read again with
            // a buffer of that size. name_length is both input and output and must state the full
            // capacity again.
            if (result == ERROR_MORE_DATA) {
                data.resize(data_size);
                name_length = static_cast<DWORD>(std::size(name));
                result =
                    RegEnumValueW(key_, index, name, &name_length, nullptr, &type, data.data(), &data_size);
            }
            // The end of the list means that the key has no value of that name. The caller sees
            // nothing, as distinct from the empty string of a value that exists without text.
            if (result == ERROR_NO_MORE_ITEMS) {
                return std::nullopt;
            }
            if (result != ERROR_SUCCESS) {
                throw InventoryKeyError("cannot read registry key HKEY_LOCAL_MACHINE\\" + path + " (error " +
                                        std::to_string(result) + ")");
            }
            // On success name_length leaves out the terminator, so the whole names are compared,
            // letter case included.
            if (wanted_name != std::wstring(name, name_length)) {
                continue;
            }
            if (type != REG_SZ && type != REG_EXPAND_SZ) {
                return std::string();
            }
            // data_size counts bytes, including any stored terminators, and registry strings may
            // be stored with or without one. Ten characters and a null are 22 bytes, so 11 units,
            // which the loop trims to 10.
            std::size_t chars = data_size / sizeof(wchar_t);
            const auto* text = reinterpret_cast<const wchar_t*>(data.data());
            while (chars > 0 && text[chars - 1] == L'\0') {
                --chars;
            }
            return narrow(text, chars);
        }
    }

  private:
    HKEY key_ = nullptr;
};

// Sets the calling thread up for COM for as long as it lives. A thread that is in a single-threaded apartment
// already (the window's GUI thread) stays in it: the inventory works there too, and the apartment is left
// to whoever made it.
class ComApartment {
  public:
    ComApartment() {
        // Each successful call must be matched by one CoUninitialize on the same thread; joined_
        // records whether this object owes it.
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        switch (wmi::com_apartment_use(init)) {
            case wmi::ComApartmentUse::joined:
                joined_ = true;
                break;
            case wmi::ComApartmentUse::existing:
                break;
            case wmi::ComApartmentUse::failed:
                throw InventoryQueryError(hresult_text("CoInitializeEx", init));
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        // Without the test, a thread whose apartment belongs to someone else would lose an
        // initialisation that this object never made.
        if (joined_) {
            CoUninitialize();
        }
    }

  private:
    bool joined_ = false;
};

// A query whose next result takes longer than this fails, and the caller repeats it.
constexpr long kQueryWaitMs = 10000;

// One connection to the local WMI service. The constructor connects, both list methods run a WQL
// query through for_each_result, and location reads the registry without WMI. Because apartment_
// belongs to the creating thread, the object must also be destroyed on that thread.
class WmiInventory : public DeviceInventory {
  public:
    WmiInventory() {
        // The process-wide security may have been set already (RPC_E_TOO_LATE): that is fine.
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        // Needed only to connect, so it is released when the constructor ends; services_ carries
        // the later queries. If a step throws, the members already built are still released, COM
        // last.
        ComRef<IWbemLocator> locator;
        check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator.out())),
              "CoCreateInstance(WbemLocator)");
        const BString name_space("ROOT\\CIMV2");
        check(locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     services_.out()),
              "IWbemLocator::ConnectServer");
        // Sets the security on this proxy itself, so that its calls use impersonation even where
        // the process-wide setting was made earlier by other code with other values.
        check(CoSetProxyBlanket(services_.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              "CoSetProxyBlanket");
    }

    WmiInventory(const WmiInventory&) = delete;
    WmiInventory& operator=(const WmiInventory&) = delete;

    ~WmiInventory() override = default;

    std::vector<ForceLoadPort> force_load_ports() override {
        std::vector<ForceLoadPort> ports;
        for_each_result(wmi::force_load_ports_query(), [&](IWbemClassObject& entity) {
            ports.push_back({property(entity, L"PNPDeviceID"), property(entity, L"Caption")});
        });
        return ports;
    }

    std::vector<FastbootDevice> fastboot_devices() override {
        std::vector<FastbootDevice> devices;
        for_each_result(wmi::fastboot_devices_query(), [&](IWbemClassObject& entity) {
            std::string id = property(entity, L"PNPDeviceID");
            // The serial number must be derived before the next line moves id away.
            std::string serial = wmi::serial_from_device_id(id);
            devices.push_back({std::move(id), std::move(serial)});
        });
        return devices;
    }

    // The key is opened anew at each call, so a value written since the last call is seen. A key
    // that cannot be opened throws InventoryKeyError; a key without the value gives nothing.
    std::optional<std::string> location(const std::string& device_id) override {
        const std::string path = wmi::device_key_path(device_id);
        const RegistryKey key(path);
        return key.string_value(wmi::kLocationValueName, path);
    }

  private:
    // FAILED is true only for negative codes, so success codes that carry a message, such as
    // WBEM_S_TIMEDOUT, pass through here. for_each_result therefore tests the result of Next
    // itself.
    static void check(HRESULT result, const char* what) {
        if (FAILED(result)) {
            throw InventoryQueryError(hresult_text(what, result));
        }
    }

    // A property that cannot be read gives an empty string, just like one without a value, so one
    // odd entry does not end the whole listing.
    static std::string property(IWbemClassObject& entity, const wchar_t* name) {
        Variant value;
        if (FAILED(entity.Get(name, 0, value.get(), nullptr, nullptr))) {
            return {};
        }
        return value.text();
    }

    // Runs a query and hands its results to visit one at a time. ExecQuery returns before the
    // results are there, so a failure of the query itself may surface only at Next.
    template <typename Visit>
    void for_each_result(const std::string& query, Visit visit) {
        const BString language("WQL");
        const BString text(query);
        ComRef<IEnumWbemClassObject> results;
        check(services_->ExecQuery(language.get(), text.get(),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   results.out()),
              "IWbemServices::ExecQuery");
        for (;;) {
            ComRef<IWbemClassObject> entity;
            ULONG returned = 0;
            // Asks for one object. The limit applies to each call, so a long listing may take more
            // than 10 seconds in all.
            const HRESULT next = results->Next(kQueryWaitMs, 1, entity.out(), &returned);
            // A time-out is a success code with no object returned. Tested after the count, it
            // would pass for the end of the results and yield a list cut short.
            if (next == WBEM_S_TIMEDOUT) {
                throw InventoryQueryError("the device inventory did not answer within " +
                                          std::to_string(kQueryWaitMs) + " ms");
            }
            if (FAILED(next)) {
                throw InventoryQueryError(hresult_text("IEnumWbemClassObject::Next", next));
            }
            if (returned == 0) {
                return;
            }
            // The object is released at the end of this pass, so visit must copy what it wants to
            // keep.
            visit(*entity.get());
        }
    }

    // Declared first: the services are released before the thread leaves COM.
    ComApartment apartment_;
    ComRef<IWbemServices> services_;
};

}  // namespace

// Connects before it returns, so a failure of COM or WMI is thrown here as InventoryQueryError and
// not at the first query.
std::unique_ptr<DeviceInventory> open_device_inventory() {
    return std::make_unique<WmiInventory>();
}

}  // namespace kuv
