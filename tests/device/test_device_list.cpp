/*
 * Checks how the slot device list is built from port names and fastboot output, and how a Linux
 * tty is traced to the USB device behind it. The list tests hand names and tool output straight to
 * the functions and compare order and spelling. The tty tests build a small sysfs tree through a
 * shared fixture, then ask tty_usb_device about a /dev path under that root. A tty without a
 * usable USB location gives an empty result, while unreadable ids still give a device, with ids of
 * 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device_list.h"
#include "device/tty_usb_location.h"
#include "fake_sysfs.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(SlotDeviceList, SerialPortsInSlotOrder) {
    struct Case {
        const char* name;
        Os os;
        Names ports;
        Names listed;
    };
    // Windows names sort by their number, so COM2 comes before COM10, which text order would
    // reverse. XCOM3 gets no prefix, so COM need not stand at the start of a name. On Linux the
    // text before the number decides first and the number only orders ports of one kind.
    const Case cases[] = {
        {"numeric, not text order", Os::Windows, {"COM10", "COM2", "COM1"}, {"COM1", "COM2", "COM10"}},
        {"a name without COM gets the prefix and sorts by its digits",
         Os::Windows,
         {"COM7", "tty3", "COM12"},
         {"COM_tty3", "COM7", "COM12"}},
        {"equal numbers keep the enumeration's order",
         Os::Windows,
         {"COM_B3", "COM3", "XCOM3"},
         {"COM_B3", "COM3", "XCOM3"}},
        {"names without digits last, in their order",
         Os::Windows,
         {"LPT", "COM5", "ABC"},
         {"COM5", "COM_LPT", "COM_ABC"}},
        {"Linux keeps paths unprefixed, one kind of tty together",
         Os::Linux,
         {"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyACM0"},
         {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slot_serial_names(c.os, c.ports), c.listed);
    }
}

TEST(SlotDeviceList, FastbootSerialsAreTheFirstWordOfEachLine) {
    // Empty lines, a line of spaces and a bare carriage return give no entry, leading spaces are
    // skipped, and a last line without a line end still counts.
    EXPECT_EQ(fastboot_serials_in("ABC123\tfastboot\n\n   \r\nusb:1-2.4 fastboot\r\n  XYZ\tfastboot"),
              (Names{"ABC123", "usb:1-2.4", "XYZ"}));
    EXPECT_EQ(fastboot_serials_in(""), Names{});
}

// The inventory's spelling of a serial number against the spellings `fastboot devices` lists.
TEST(FastbootSpelling, TheToolsSpellingWinsOverAnotherLetterCase) {
    struct Case {
        const char* name;
        std::string serial;
        std::string listed;
        std::string spelled;
    };
    // Without a match the serial comes back as it was given: ABC against abcd stays ABC and does
    // not become empty.
    const Case cases[] = {
        {"listed in another case", "ABC12X", "abc12x\tfastboot\n", "abc12x"},
        {"an exact match before one in another case", "AbC", "abc\tfastboot\nAbC\tfastboot\n", "AbC"},
        {"the first of two in other cases", "abc", "ABC\tfastboot\nAbc\tfastboot\n", "ABC"},
        {"a longer serial is another device", "ABC", "abcd\tfastboot\n", "ABC"},
        {"nothing listed", "ABC", "", "ABC"},
        {"only letters fold, not other characters", "A-1", "a_1\tfastboot\n", "A-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fastboot_spelling(c.serial, c.listed), c.spelled);
    }
}

// USB ports keep the order they came in, so 1-4 stays ahead of 1-2.3, while serial ports are
// sorted within their group.
TEST(SlotDeviceList, UsbPortsThenSerialPortsThenFastbootDevices) {
    const Names usb{"/usb/1-4", "/usb/1-2.3"};
    EXPECT_EQ(slot_device_list(Os::Linux, usb, {"/dev/ttyUSB1"}, "SN1\tfastboot\n"),
              (Names{"/usb/1-4", "/usb/1-2.3", "/dev/ttyUSB1", "SN1"}));
    // Windows has no /usb/ names: force-load ports are serial ports there.
    EXPECT_EQ(slot_device_list(Os::Windows, usb, {"COM3", "COM1"}, "SN1\tfastboot\n"),
              (Names{"COM1", "COM3", "SN1"}));
}

class TtyUsbLocationTest : public ::testing::Test {
  protected:
    // Leaves the ids to the defaults of FakeSysfs, expected below as 12D1 and FF88; tests that
    // need other ids call sysfs_ directly.
    void usb_tty(const std::string& tty, const std::string& busnum, const std::string& devpath,
                 const std::string& kernel_name) {
        sysfs_.usb_tty(tty, busnum, devpath, kernel_name);
    }

    test::FakeSysfs sysfs_;
    // Initialised from sysfs_, and members are initialised in declaration order, so sysfs_ must
    // stay declared first.
    const fs::path& root_ = sysfs_.root();
};

TEST_F(TtyUsbLocationTest, AUsbSerialAdapterHasItsUsbDevicesLocation) {
    usb_tty("ttyUSB0", "1", "2.4", "1-2.4");
    usb_tty("ttyACM3", "3", "7", "3-7");
    const auto adapter = tty_usb_device(root_, "/dev/ttyUSB0");
    // Leaves the test when there is no device, so the dereference below cannot reach an empty
    // result.
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->location.port_name(), "/usb/1-2.4");
    const auto modem = tty_usb_device(root_, "/dev/ttyACM3");
    ASSERT_TRUE(modem);
    EXPECT_EQ(modem->location.port_name(), "/usb/3-7");
}

TEST_F(TtyUsbLocationTest, TheUsbDeviceSaysWhatItIs) {
    usb_tty("ttyACM0", "1", "4", "1-4");  // a board's boot ROM
    sysfs_.usb_tty("ttyUSB0", "1", "3", "1-3", "0403", "6001");
    sysfs_.usb_tty("ttyUSB1", "1", "5", "1-5", "vendor", "");
    const auto board = tty_usb_device(root_, "/dev/ttyACM0");
    ASSERT_TRUE(board);
    EXPECT_EQ(board->vendor_id, 0x12D1);
    EXPECT_EQ(board->product_id, 0xFF88);
    const auto adapter = tty_usb_device(root_, "/dev/ttyUSB0");
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->location.port_name(), "/usb/1-3");
    EXPECT_EQ(adapter->vendor_id, 0x0403);
    EXPECT_EQ(adapter->product_id, 0x6001);
    const auto unreadable = tty_usb_device(root_, "/dev/ttyUSB1");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->vendor_id, 0);
    EXPECT_EQ(unreadable->product_id, 0);
}

// An id file holds four hexadecimal digits and a line end; anything else in it is no id (0).
TEST_F(TtyUsbLocationTest, AnIdIsTheWholeFileReadAsHexadecimal) {
    struct Case {
        const char* text;
        std::uint16_t id;
    };
    // Five digits are refused, not cut down: 1ff88 gives 0 and not 0xFF88. A 0x prefix is refused
    // too.
    const Case cases[] = {{"12d1", 0x12D1}, {"FF88", 0xFF88}, {"0403", 0x0403}, {"12d1x", 0}, {"x12d1", 0},
                          {"0x12d1", 0},    {"12 d1", 0},     {"1ff88", 0},     {"", 0}};
    // The tree lives through the whole loop, so each case takes its own port number for its tty
    // name, devpath and kernel name.
    std::uint8_t port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::string tty = "ttyUSB" + std::to_string(port);
        const std::string place = "1-" + std::to_string(port);
        sysfs_.usb_tty(tty, "1", std::to_string(port), place, c.text, c.text);
        ++port;
        const auto device = tty_usb_device(root_, "/dev/" + tty);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->vendor_id, c.id);
        EXPECT_EQ(device->product_id, c.id);
    }
}

TEST_F(TtyUsbLocationTest, OtherTtysHaveNone) {
    // A built-in port: its device is a platform device, with no USB device above it.
    const fs::path platform_port = root_ / "devices/platform/serial8250/tty/ttyS0";
    // The link's target and the folder that holds the link are made first, because creating a
    // symlink does not create missing parent folders.
    fs::create_directories(platform_port);
    fs::create_directories(root_ / "class/tty/ttyS0");
    fs::create_directory_symlink(root_ / "devices/platform/serial8250", root_ / "class/tty/ttyS0/device");
    // A USB device whose devpath is unreadable.
    usb_tty("ttyUSB1", "1", "x.y", "1-5");
    EXPECT_FALSE(tty_usb_device(root_, "/dev/ttyS0"));
    // The kernel name 1-5 would be a valid place, so an empty result here means the location is
    // not taken from that name when devpath is bad.
    EXPECT_FALSE(tty_usb_device(root_, "/dev/ttyUSB1"));
    EXPECT_FALSE(tty_usb_device(root_, "/dev/pts/3"));  // not in class/tty at all
}

}  // namespace
}  // namespace kuv
