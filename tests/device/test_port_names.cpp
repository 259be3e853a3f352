/*
 * Fixes the text rules for naming ports: how a name is read into a location or a kind, how a
 * location is printed, and how a caption yields a port name. It also covers the conversion of
 * time-outs, the relation between the error classes and the wording of USB open failures. The
 * functions take the platform as an argument where it matters, so Windows and Linux rules are
 * checked in one run. Most tests walk a table of inputs and expected results, and they share no
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "device/device_io.h"
#include "device/libusb_support_linux.h"
#include "device/port_address.h"
#include "device/port_names.h"

namespace kuv {
namespace {

TEST(PortNames, UsbPortNameGivesBusAndWholePortPath) {
    struct Case {
        const char* name;
        int bus;
        std::vector<int> port_path;
    };
    // The dash separates the bus from the port path and dots separate the ports along it:
    // "/usb/2-1.3.7" gives bus 2 and path 1, 3, 7.
    const Case cases[] = {
        {"/usb/3-11", 3, {11}},         {"/usb/3-11-2", 3, {11}},   // further pieces are ignored
        {"/usb/1-4", 1, {4}},           {"/usb/1-2.4", 1, {2, 4}},  // behind the hub on root port 2
        {"/usb/2-1.3.7", 2, {1, 3, 7}}, {"1-4", 1, {4}},            // only the text after the last "/" counts
        {"/a/b/1-4", 1, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsbLocation location = _extract_usb_info(c.name);
        EXPECT_EQ(location.bus, c.bus);
        EXPECT_EQ(location.port_path, c.port_path);
    }
}

TEST(PortNames, MalformedUsbPortNamesFail) {
    // A missing bus, a missing port and an empty piece between dots fail, as do a leading space or
    // plus sign, which lenient number parsers accept. Port 256 is out of range, the twenty-digit
    // bus does not fit 64 bits, and "/usb/1-4/" has no text after its last slash.
    for (const char* name :
         {"/usb/311", "/usb/2-3x", "/usb/x-3", "/usb/-3", "/usb/3-", "/usb/1-2.", "/usb/1-.2", "/usb/1-2..4",
          "/usb/ 1-2", "/usb/+1-2", "/usb/1-256", "/usb/99999999999999999999-1", "/usb/1-4/"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(_extract_usb_info(name), NumberFormatError);
    }
}

TEST(PortNames, LocationPrintsInTheKernelNotation) {
    // port_name gives the form that _extract_usb_info reads back; kernel_name is the same text
    // without "/usb/".
    EXPECT_EQ((UsbLocation{1, {4}}.port_name()), "/usb/1-4");
    EXPECT_EQ((UsbLocation{1, {2, 4}}.port_name()), "/usb/1-2.4");
    EXPECT_EQ((UsbLocation{1, {2, 4}}.kernel_name()), "1-2.4");
    // The same last port number behind different hubs is a different place.
    EXPECT_NE((UsbLocation{1, {1, 4}}), (UsbLocation{1, {2, 4}}));
    // The path length counts too: port 4 on the root and port 4 behind the device on root port 4
    // are different places.
    EXPECT_NE((UsbLocation{1, {4}}), (UsbLocation{1, {4, 4}}));
}

TEST(PortNames, ForceLoadNamesPerPlatform) {
    struct Case {
        Os os;
        const char* name;
        bool force_load;
    };
    // This check looks at the shape of the name and does not validate it fully. On Linux a "/usb/"
    // name needs a bus before the dash and a port after it, so "/usb/2-" and "/usb/-3" are refused
    // while "/usb/2-3x" passes.
    const Case cases[] = {
        {Os::Windows, "COM5", true},
        {Os::Windows, "com5", false},  // case-sensitive: the console upper-cases first
        {Os::Windows, "0123456789ABCDEF", false},
        {Os::Linux, "/usb/2-3", true},
        {Os::Linux, "/usb/2-3x", true},  // recognised; _extract_usb_info then rejects it
        {Os::Linux, "/usb/1-2.4", true},
        {Os::Linux, "usb/2-3", false},
        {Os::Linux, "/usb/2", false},
        {Os::Linux, "/usb/2-", false},
        {Os::Linux, "/usb/-3", false},
        {Os::Linux, "/dev/ttyUSB0", true},
        {Os::Linux, "/dev/pts/3", true},
        {Os::Linux, "COM5", false},
        {Os::Linux, "0123456789ABCDEF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_force_load_dev(c.os, c.name), c.force_load);
    }
}

TEST(PortNames, NormalisationPerPlatform) {
    EXPECT_EQ(process_port_name(Os::Windows, "com5"), "COM5");
    // The order matters: "com5" is refused until process_port_name has put it in upper case.
    EXPECT_TRUE(check_force_load_dev(Os::Windows, process_port_name(Os::Windows, "com5")));
    // Linux names keep their letter case, since paths there are case-sensitive.
    EXPECT_EQ(process_port_name(Os::Linux, "/usb/1-4"), "/usb/1-4");
    EXPECT_EQ(process_port_name(Os::Linux, "/dev/ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(fastboot_name(Os::Windows), "fastboot.exe");
    EXPECT_EQ(fastboot_name(Os::Linux), "fastboot");
    EXPECT_EQ(os_from_name("Windows"), Os::Windows);
    // A system name other than Windows, here Darwin, falls under the Linux rules.
    EXPECT_EQ(os_from_name("Darwin"), Os::Linux);
}

TEST(PortAddress, ReadsTheKindAndLocationOnce) {
    struct Case {
        Os os;
        const char* name;
        PortAddress::Kind kind;
        const char* normalised;
        UsbLocation usb;
    };
    using Kind = PortAddress::Kind;
    // "/usb/x-1" does not have the shape of a location, so it becomes a fastboot serial without an
    // error. The usb field stays at its default for kinds other than usb_location. On Windows the
    // upper-casing reaches serials too: "sn1" becomes "SN1".
    const Case cases[] = {
        {Os::Linux, "/usb/1-2.4", Kind::usb_location, "/usb/1-2.4", {1, {2, 4}}},
        {Os::Linux, "/dev/ttyACM0", Kind::tty_path, "/dev/ttyACM0", {}},
        {Os::Linux, "0123456789ABCDEF", Kind::fastboot_serial, "0123456789ABCDEF", {}},
        {Os::Linux, "/usb/x-1", Kind::fastboot_serial, "/usb/x-1", {}},
        {Os::Windows, "com7", Kind::com_name, "COM7", {}},
        {Os::Windows, "sn1", Kind::fastboot_serial, "SN1", {}},
    };
    for (const Case& c : cases) {
        const PortAddress address = parse_port_address(c.os, c.name);
        EXPECT_EQ(address.kind, c.kind) << c.name;
        EXPECT_EQ(address.name, c.normalised) << c.name;
        EXPECT_EQ(address.usb, c.usb) << c.name;
        EXPECT_EQ(address.is_force_load(), c.kind != Kind::fastboot_serial) << c.name;
    }
    // This name has the right shape but port 300 is out of range, so it fails instead of falling
    // back to a serial.
    EXPECT_THROW(parse_port_address(Os::Linux, "/usb/1-300"), NumberFormatError);
}

TEST(PortNames, PortNameFromCaptionTakesTheLastComInParentheses) {
    struct Case {
        const char* caption;
        std::optional<std::string> port;
    };
    // Digits must follow COM inside closed parentheses. In "Port (COM3) (COMx)" the last group
    // does not qualify, so the result is the earlier COM3.
    const Case cases[] = {
        {"USB Serial Device (COM7)", "COM7"}, {"Boot ROM (COM3) (COM12)", "COM12"},
        {"Port (COM12) trailing", "COM12"},   {"Port (COM3) (COMx)", "COM3"},
        {"Port (COM)", std::nullopt},         {"Port COM7", std::nullopt},
        {"Port (COM7", std::nullopt},         {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(port_name_from_caption(c.caption), c.port);
    }
}

TEST(PortNames, PrintedListAndSetForms) {
    EXPECT_EQ(quoted_list({"COM3", "COM7"}), "['COM3', 'COM7']");
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_set({"/usb/1-4"}), "{'/usb/1-4'}");
    // The set form is sorted, so the printed text does not depend on the order of insertion.
    EXPECT_EQ(quoted_set({"b", "a"}), "{'a', 'b'}");
}

TEST(DeviceIoTimeouts, SecondsBecomeWholeMillisecondsRoundedUp) {
    struct Case {
        double seconds;
        std::uint32_t milliseconds;
    };
    // Rounding up keeps a tiny positive time-out from becoming 0: 1e-9 s gives 1 ms. 0.0071 s is
    // 7.1 ms and gives 8, whereas 0.007 must give exactly 7 although it has no exact binary form.
    const Case cases[] = {
        {5, 5000}, {30, 30000}, {0.0005, 1}, {0.3, 300}, {0.007, 7}, {0.0071, 8}, {1e-9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(timeout_in_milliseconds(c.seconds), c.milliseconds);
    }
    // 1e12 s is 1e15 ms, far beyond the 32-bit result. NaN needs its own care because each ordered
    // comparison with it is false.
    for (const double bad : {0.0, -1.0, 1e12, std::nan("")}) {
        EXPECT_THROW(timeout_in_milliseconds(bad), RangeError);
    }
}

TEST(DeviceIoErrors, TimeoutIsAnIoFailureAndTheBaseErrorStandsApart) {
    // A handler of input/output failures takes the time-out.
    try {
        throw DeviceIoTimeoutError("Operation timed out");
    } catch (const IoError& error) {
        EXPECT_STREQ(error.what(), "Operation timed out");
    }
    // A handler of the ordinary failures lets the base error through; one of every failure takes it.
    bool taken_as_ordinary = false;
    // The inner handler would set the flag if DeviceIoBaseError derived from Error; since it does
    // not, the exception passes on to the outer handler for std::exception.
    try {
        try {
            throw DeviceIoBaseError("device not found");
        } catch (const Error&) {
            taken_as_ordinary = true;
        }
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "device not found");
    }
    EXPECT_FALSE(taken_as_ordinary);
}

}  // namespace
}  // namespace kuv

namespace kuv {
namespace {

TEST(UsbOpenErrors, LackOfRightsSaysWhatToDo) {
    const std::string denied = libusb::open_error_text(LIBUSB_ERROR_ACCESS, "/usb/1-2.4");
    EXPECT_NE(denied.find("no permission to open the USB device at /usb/1-2.4"), std::string::npos);
    EXPECT_NE(denied.find("udev rules"), std::string::npos);
    // Other failures get the general form with the library's text appended. Calling error_text
    // here keeps the test independent of libusb's wording.
    EXPECT_EQ(libusb::open_error_text(LIBUSB_ERROR_BUSY, "/usb/1-4"),
              "cannot open the USB device at /usb/1-4: " + libusb::error_text(LIBUSB_ERROR_BUSY));
}

}  // namespace
}  // namespace kuv
