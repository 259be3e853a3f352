// The Windows device inventory's texts and decisions that do not need Windows: the WQL queries exactly as
// WMI receives them, the registry paths, the COM apartment a thread ends up in, and the friendly names of
// serial ports.
#include <gtest/gtest.h>

#include "device/device_inventory.h"
#include "device/serial_ports.h"

namespace kuv {
namespace {

// Raw strings: every backslash below is one that WMI receives.
TEST(WmiQueries, AreSentExactlyAsWqlReadsThem) {
    EXPECT_EQ(
        wmi::force_load_ports_query(),
        R"(select Caption,PNPDeviceID from Win32_PnPEntity where PNPDeviceID like "USB\\VID_12D1&PID_FF88%" and PNPClass ="Ports")");
    EXPECT_EQ(
        wmi::fastboot_devices_query(),
        R"(select PNPDeviceID from Win32_PnPEntity where Caption like "%Android Bootloader Interface%")");
}

TEST(WmiQueries, StringLiteralsEscapeBackslashesAndQuotes) {
    const struct {
        const char* text;
        const char* literal;
    } cases[] = {
        {"Ports", R"("Ports")"},
        {R"(USB\VID_12D1&PID_FF88\5&1A2B)", R"("USB\\VID_12D1&PID_FF88\\5&1A2B")"},
        {R"(a "quoted" word)", R"("a \"quoted\" word")"},
        {R"(ends in \)", R"("ends in \\")"},
        {"", R"("")"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(wmi::wql_string(entry.text), entry.literal) << entry.text;
    }
}

TEST(WmiQueries, RegistryPathsAndSerialNumbersKeepSingleBackslashes) {
    // Registry paths are not WQL: the PNPDeviceID that WMI returns is used as it comes.
    EXPECT_EQ(wmi::device_key_path(R"(USB\VID_12D1&PID_FF88\5&1A2B3C&0&4)"),
              R"(SYSTEM\CurrentControlSet\Enum\USB\VID_12D1&PID_FF88\5&1A2B3C&0&4)");
    EXPECT_EQ(wmi::serial_from_device_id(R"(USB\VID_18D1&PID_D00D\0123456789ABCDEF)"), "0123456789ABCDEF");
    EXPECT_EQ(wmi::serial_from_device_id("NOSEPARATOR"), "NOSEPARATOR");
}

TEST(ComApartment, AThreadInASingleThreadedApartmentKeepsItAndDoesNotReleaseIt) {
    const struct {
        const char* what;
        std::uint32_t co_initialize_result;
        wmi::ComApartmentUse use;
    } cases[] = {
        {"S_OK: joined the multithreaded apartment", 0x00000000, wmi::ComApartmentUse::joined},
        {"S_FALSE: was in it already, the count went up", 0x00000001, wmi::ComApartmentUse::joined},
        {"RPC_E_CHANGED_MODE: in a single-threaded apartment (GUI thread)", 0x80010106,
         wmi::ComApartmentUse::existing},
        {"E_OUTOFMEMORY", 0x8007000E, wmi::ComApartmentUse::failed},
        {"E_INVALIDARG", 0x80070057, wmi::ComApartmentUse::failed},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(wmi::com_apartment_use(static_cast<std::int32_t>(entry.co_initialize_result)), entry.use)
            << entry.what;
    }
}

// Qt describes a Windows port by its device description; Windows shows it, and the listing filters it, by the
// friendly name that carries "(COMn)".
TEST(FriendlyNames, ReplaceTheDescriptionWhereTheSystemHasOne) {
    const std::vector<SerialPortEntry> from_qt = {
        {"COM1", "Communications Port"},
        {"COM7", "USB Serial Device"},
        {"com9", "Boot ROM"},
        {"COM12", "Bluetooth link"},
    };
    const FriendlyNames friendly = {
        {"COM1", "Communications Port (COM1)"}, {"COM7", "USB Serial Device (COM7)"},
        {"COM9", "Boot COM 1.0 (COM9)"},        {"COM12", ""},
        {"COM30", "unplugged since (COM30)"},
    };
    const std::vector<SerialPortEntry> expected = {
        {"COM1", "Communications Port (COM1)"},
        {"COM7", "USB Serial Device (COM7)"},
        {"com9", "Boot COM 1.0 (COM9)"},
        {"COM12", "Bluetooth link"},
    };
    const std::vector<SerialPortEntry> merged = with_friendly_names(from_qt, friendly);
    ASSERT_EQ(merged.size(), expected.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].name, expected[i].name);
        EXPECT_EQ(merged[i].description, expected[i].description) << merged[i].name;
    }
}

}  // namespace
}  // namespace kuv
