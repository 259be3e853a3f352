/*
 * Emulates USB devices by filling a umockdev root folder with sysfs attributes, device nodes and
 * usbfs handlers, so that a host library finds them as it would real ones. A plug call goes from
 * the testbed object to a shared core, which creates missing hubs, registers the device and hands
 * back its model and number wrapped in a link. Data then bypasses the core: the link talks
 * straight to the model, which the ioctl handler serves to the host. Unplugging runs the other
 * way, first ending the model and then removing the registered node. One mutex guards the core's
 * registry, and a reset testbed pointer marks the end of emulation.
 */
#include "sim/usb/usb_testbed.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "sim/usb/gobject_ptr.h"
#include "sim/usb/uevent_sender.h"
#include "sim/usb/usb_device_model.h"
#include "sim/usb/usbdevfs_handler.h"

namespace kuv::sim::usb {
namespace {

// Linux gives USB device nodes this character device major; it has to agree between the "dev"
// attribute and the MAJOR property.
constexpr int kUsbDeviceMajor = 189;
constexpr int kRootHubDeviceNumber = 1;
constexpr int kMaxDeviceNumber = 127;

// A device's last answer (the ACK of the image after which it reboots) is taken by the host before the device
// drops off the bus. An emulated device that left at once would throw that answer away whenever the host had
// not yet asked for it, so unplug gives the host this long to take what is still queued.
constexpr std::chrono::milliseconds kHostTakesAnswers{1000};

// Pads with zeros, as usbfs paths need: bus 1 becomes "001".
std::string three_digits(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

std::string hex4(std::uint16_t number) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", number);
    return text;
}

// Without padding, unlike hex4: 0x05E3 gives "5e3" here and "05e3" there. The PRODUCT property
// takes this short form, the idVendor attribute the padded one.
std::string hex(unsigned number) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", number);
    return text;
}

std::string hex2(std::uint8_t number) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", number);
    return text;
}

// Takes ownership of a string that GLib allocated and frees it after copying. Null becomes an
// empty string, which add_node_locked reads as "no device was added".
std::string take_gchar(gchar* text) {
    std::string value = text == nullptr ? "" : text;
    g_free(text);
    return value;
}

// Describes the hubs that ensure_hubs_locked makes up. An external hub has an empty serial, so
// write_strings gives it no serial attribute.
UsbDeviceDescription hub_description(bool root, std::uint8_t bus) {
    UsbDeviceDescription description;
    description.vendor_id = root ? 0x1D6B : 0x05E3;  // Linux Foundation root hub; a common external hub
    description.product_id = root ? 0x0002 : 0x0608;
    description.manufacturer = "KUV";
    description.product = root ? "Emulated root hub" : "Emulated hub";
    description.serial = root ? "usb" + std::to_string(bus) : "";
    // Class 9 is the USB hub class, given for both the device and its interface.
    description.device_class = 9;
    description.device_protocol = 1;  // high speed, single transaction translator
    description.interface_class = 9;
    // The top bit of an endpoint address marks the IN direction, so this is endpoint 1 towards the
    // host, where a hub reports changes on its ports.
    description.endpoints = {{0x81, EndpointType::Interrupt}};
    return description;
}

// Ports as the kernel writes them in sysfs "devpath": "2.4"; "0" for a root hub.
std::string devpath(const std::vector<std::uint8_t>& ports) {
    if (ports.empty()) {
        return "0";
    }
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        text += (i > 0 ? "." : "") + std::to_string(ports[i]);
    }
    return text;
}

}  // namespace

// The umockdev testbed and what is plugged into it. Shared by the testbed object and its links, so that a
// link that outlives the testbed still unplugs safely (as a no-op).
class TestbedCore {
  public:
    TestbedCore() {
        // Checked before anything is created: only the preload redirects a program's access to
        // /sys and /dev into the testbed's folder.
        if (!umockdev_preload_loaded()) {
            throw Error(
                "emulated USB needs this program to run under libumockdev-preload.so.0; call "
                "ensure_umockdev_preload(argv) at the start of main()");
        }
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        testbed_.reset(umockdev_testbed_new());
        root_ = take_gchar(umockdev_testbed_get_root_dir(testbed_.get()));
        // Replaces a value inherited from the environment, so this process and its later children
        // look at this testbed and not at another.
        setenv("UMOCKDEV_DIR", root_.c_str(), 1);
        events_ = std::make_unique<UeventSender>(root_);
    }

    ~TestbedCore() { shutdown(); }

    TestbedCore(const TestbedCore&) = delete;
    TestbedCore& operator=(const TestbedCore&) = delete;

    const std::string& root() const { return root_; }

    // Returned by value, because once plug releases the mutex another thread may erase the node
    // these come from.
    struct Plugged {
        std::shared_ptr<UsbDeviceModel> model;
        int device_number;
    };

    // Takes a port in two stages under one lock: the hubs on the way, then the device itself. Hubs
    // made for a device that then fails to be added stay in place, and a later plug uses them
    // again.
    Plugged plug(const UsbPortPath& place, const UsbDeviceDescription& description) {
        place.validate();
        auto model =
            std::make_shared<UsbDeviceModel>(description);  // checks the description before anything changes
        std::lock_guard lock(mutex_);
        // A null testbed_ means shutdown has run; a core kept alive by a link gets here in that
        // state.
        if (!testbed_) {
            throw Error("the USB testbed has ended");
        }
        const std::string name = place.sysfs_name();
        // Hubs are registered under the same names, so after a plug at 1-2.4 the place 1-2 is
        // taken too.
        if (nodes_.count(name) != 0) {
            throw Error("USB port " + name + " is taken");
        }
        const std::string parent = ensure_hubs_locked(place);
        const Node& node = add_node_locked(name, parent, place.bus, place.ports, description, model, false);
        return {model, node.device_number};
    }

    // Removes the device `device_number` at `place`, unless another device has taken the place meanwhile.
    void remove(const UsbPortPath& place, int device_number) {
        std::lock_guard lock(mutex_);
        if (!testbed_) {
            return;
        }
        const auto found = nodes_.find(place.sysfs_name());
        // The number tells apart two devices that used the same port. If device 5 left 1-4 and
        // device 6 now hangs there, a late call for 5 must not pull out 6.
        if (found == nodes_.end() || found->second.device_number != device_number) {
            return;
        }
        Node& node = found->second;
        // The event uses the syspath and properties stored in the node, and `node` refers into the
        // map, so the entry is erased only as the last step.
        events_->send("remove", node.syspath, "usb", node.properties);
        umockdev_testbed_remove_device(testbed_.get(), node.syspath.c_str());
        detach_locked(node);
        std::error_code ignored;
        std::filesystem::remove(root_ + node.device_node, ignored);
        // The number becomes free, but allocation goes on from Bus::next, so the next device does
        // not get it straight away.
        buses_[place.bus].used.erase(node.device_number);
        nodes_.erase(found);
    }

    // Ends each model and detaches each handler while the testbed still exists, since detaching
    // needs it. It sends no events and does not wait for the host to take answers. Both
    // UsbTestbed's destructor and this class's own call it; the second call finds no nodes and a
    // null testbed_.
    void shutdown() {
        std::lock_guard lock(mutex_);
        for (auto& [name, node] : nodes_) {
            node.model->unplug();
            detach_locked(node);
        }
        nodes_.clear();
        testbed_.reset();
    }

  private:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    // One registered device or hub. It shares the model with the link, if there is one, and holds
    // the handler for as long as the node is attached.
    struct Node {
        std::string syspath;
        std::string device_node;
        int device_number;
        Pairs properties;  // udev properties, sent with its events
        std::shared_ptr<UsbDeviceModel> model;
        // Null until a handler has been made and again after detaching; detach_locked uses this to
        // tell whether there is work to do.
        GObjectPtr<UMockdevIoctlBase> handler;
    };

    // Device numbers of one bus. Number 1 belongs to the root hub and is marked as used from the
    // start, so other devices begin at 2.
    struct Bus {
        int next = kRootHubDeviceNumber + 1;
        std::set<int> used{kRootHubDeviceNumber};
    };

    // Creates the root hub and every hub between it and `place` that is missing. Returns the syspath of the
    // device's parent.
    std::string ensure_hubs_locked(const UsbPortPath& place) {
        // Walks down from the root hub, each syspath serving as the parent of the next. For
        // 1-2.4.3 it ensures usb1, 1-2 and 1-2.4, and returns /sys/devices/usb1/1-2/1-2.4.
        const std::string root_name = "usb" + std::to_string(place.bus);
        if (nodes_.count(root_name) == 0) {
            const UsbDeviceDescription description = hub_description(true, place.bus);
            add_node_locked(root_name, "", place.bus, {}, description,
                            std::make_shared<UsbDeviceModel>(description), true);
        }
        std::string parent = nodes_.at(root_name).syspath;
        // Stops before the full path, because the last port is where the device itself goes. A
        // device at 1-4 has one port, so the loop does not run and its parent is the root hub.
        for (std::size_t depth = 1; depth < place.ports.size(); ++depth) {
            const UsbPortPath hub_place{place.bus, {place.ports.begin(), place.ports.begin() + depth}};
            const std::string hub_name = hub_place.sysfs_name();
            const auto existing = nodes_.find(hub_name);
            if (existing == nodes_.end()) {
                const UsbDeviceDescription description = hub_description(false, place.bus);
                // The port is occupied by something not recorded in hubs_, so it is a plugged
                // device, and nothing can hang below it.
                add_node_locked(hub_name, parent, place.bus, hub_place.ports, description,
                                std::make_shared<UsbDeviceModel>(description), false);
            } else if (hubs_.count(hub_name) == 0) {
                throw Error("USB port " + place.sysfs_name() + " needs a hub at " + hub_name +
                            ", where another device is plugged");
            }
            hubs_.insert(hub_name);
            parent = nodes_.at(hub_name).syspath;
        }
        return parent;
    }

    // Hands out numbers in a circle from 2 to 127, skipping those in use. After 5 is given and
    // freed, the next device gets 6, and 5 returns only after a wrap. This keeps a rebooted
    // device's number different from the one it just had, which remove relies on.
    int allocate_device_number_locked(std::uint8_t bus) {
        Bus& state = buses_[bus];
        // There are 126 candidates, so this many tries visits each of them before giving up.
        for (int tries = 0; tries < kMaxDeviceNumber; ++tries) {
            const int candidate = state.next;
            state.next = candidate >= kMaxDeviceNumber ? kRootHubDeviceNumber + 1 : candidate + 1;
            if (state.used.insert(candidate).second) {
                return candidate;
            }
        }
        throw Error("USB bus " + std::to_string(bus) + " has no free device number left");
    }

    // Puts everything the host reads in place (sysfs attributes, the node, its usbfs handler) before
    // umockdev adds the device, which announces it with an "add" event.
    const Node& add_node_locked(const std::string& name, const std::string& parent, std::uint8_t bus,
                                const std::vector<std::uint8_t>& ports,
                                const UsbDeviceDescription& description,
                                const std::shared_ptr<UsbDeviceModel>& model, bool root_hub) {
        // A root hub has the fixed number that Bus reserves, so it does not go through allocation.
        const int number = root_hub ? kRootHubDeviceNumber : allocate_device_number_locked(bus);
        const std::string node_path = "/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(number);
        // Worked out beforehand, since files are written there before umockdev creates the device;
        // the path umockdev returns is compared with it below.
        const std::string syspath = (parent.empty() ? std::string("/sys/devices") : parent) + "/" + name;
        const Bytes descriptors = model->descriptors().sysfs_descriptors();
        // The kernel's numbering, with 128 minors for each bus: device 5 on bus 1 has minor 4, and
        // device 1 on bus 2 has minor 128.
        const int minor = (bus - 1) * 128 + (number - 1);

        // Text in the kernel's own format, which explains the newlines and the leading space of
        // bNumInterfaces, a field padded to two characters.
        const Pairs attributes = {
            {"busnum", std::to_string(bus) + "\n"},
            {"devnum", std::to_string(number) + "\n"},
            {"devpath", devpath(ports) + "\n"},
            {"speed", std::string(sysfs_speed(model->speed())) + "\n"},
            {"bConfigurationValue", std::to_string(kConfigurationValue) + "\n"},
            {"bNumConfigurations", "1\n"},
            {"bNumInterfaces", " 1\n"},
            {"bDeviceClass", hex2(description.device_class) + "\n"},
            {"bDeviceProtocol", hex2(description.device_protocol) + "\n"},
            {"idVendor", hex4(description.vendor_id) + "\n"},
            {"idProduct", hex4(description.product_id) + "\n"},
            {"bcdDevice", hex4(description.device_release) + "\n"},
            {"dev", std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor)},
        };
        const Pairs properties = {
            {"DEVTYPE", "usb_device"},
            {"DEVNAME", node_path},
            {"BUSNUM", three_digits(bus)},
            {"DEVNUM", three_digits(number)},
            {"MAJOR", std::to_string(kUsbDeviceMajor)},
            {"MINOR", std::to_string(minor)},
            {"PRODUCT", hex(description.vendor_id) + "/" + hex(description.product_id) + "/" +
                            hex(description.device_release)},
        };
        // The handler starts as null, so a failure before it is made leaves detach_locked nothing
        // to do in the catch block.
        Node node{syspath, node_path, number, properties, model, nullptr};
        // Tells the catch block whether umockdev knows the device, as failures before that point
        // leave only files to delete.
        bool added = false;
        try {
            const std::filesystem::path directory = root_ + syspath;
            // Descriptors are binary and may contain zero bytes, which would cut them short in the
            // null-terminated strings that c_list passes on. They are therefore written as a file.
            write_file(directory / "descriptors", descriptors);
            write_strings(directory, description);
            write_file(root_ + node_path, descriptors);  // what reading a usbfs node gives
            node.handler = make_usbdevfs_handler(model, static_cast<unsigned>(number));
            GError* error = nullptr;
            if (!umockdev_testbed_attach_ioctl(testbed_.get(), node_path.c_str(), node.handler.get(),
                                               &error)) {
                const std::string reason = error != nullptr ? error->message : "unknown error";
                g_clear_error(&error);
                throw Error("cannot emulate usbfs for " + node_path + ": " + reason);
            }
            events_->wait_for_room();
            std::vector<gchar*> attribute_list = c_list(attributes);
            std::vector<gchar*> property_list = c_list(properties);
            const std::string created = take_gchar(umockdev_testbed_add_devicev(
                testbed_.get(), "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                attribute_list.data(), property_list.data()));
            added = !created.empty();
            // Covers two failures: an empty string when umockdev returned null, and a device
            // created at another path than the one the files above were written to.
            if (created != syspath) {
                throw Error("umockdev did not add USB device " + name + " at " + syspath);
            }
            // Registered only once everything has succeeded. Map entries do not move when others
            // are added, so the returned reference holds until this node is erased.
            return nodes_.emplace(name, std::move(node)).first->second;
        } catch (...) {
            // Undoes the steps so that the port can be tried again: handler, umockdev device,
            // files and device number. Errors from deleting files are ignored so that the original
            // exception reaches the caller.
            detach_locked(node);
            std::error_code ignored;
            if (added) {
                umockdev_testbed_remove_device(testbed_.get(), syspath.c_str());
            }
            std::filesystem::remove_all(root_ + syspath, ignored);
            std::filesystem::remove(root_ + node_path, ignored);
            buses_[bus].used.erase(number);
            throw;
        }
    }

    // The kernel shows the device's strings in sysfs; an empty one has no attribute.
    static void write_strings(const std::filesystem::path& directory,
                              const UsbDeviceDescription& description) {
        const std::pair<const char*, const std::string*> strings[] = {
            {"manufacturer", &description.manufacturer},
            {"product", &description.product},
            {"serial", &description.serial}};
        for (const auto& [attribute, text] : strings) {
            if (!text->empty()) {
                const std::string line = *text + "\n";
                write_file(directory / attribute, Bytes(line.begin(), line.end()));
            }
        }
    }

    static void write_file(const std::filesystem::path& file, const Bytes& bytes) {
        // Creates the directories on first need, such as /dev/bus/usb/001 for the first node of a
        // bus.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw Error("cannot write emulated USB file " + file.string());
        }
    }

    // Ends the usbfs emulation of a node and drops its handler; a second call does nothing. The
    // error is discarded because add_node_locked also calls this when attaching itself failed, and
    // then there may be nothing to detach.
    void detach_locked(Node& node) {
        if (!node.handler) {
            return;
        }
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed_.get(), node.device_node.c_str(), &error);
        g_clear_error(&error);
        node.handler.reset();
    }

    // Names and values in turn, ending in null, as umockdev takes them.
    static std::vector<gchar*> c_list(const Pairs& pairs) {
        // The list holds pointers into `pairs`, not copies, so the pairs must stay alive and
        // unchanged until umockdev has used it. {"busnum", "1\n"} becomes three entries: name,
        // value, null.
        std::vector<gchar*> list;
        for (const auto& [name, value] : pairs) {
            list.push_back(const_cast<gchar*>(name.c_str()));
            list.push_back(const_cast<gchar*>(value.c_str()));
        }
        list.push_back(nullptr);
        return list;
    }

    // Guards the members below, apart from root_, which is set once in the constructor and read
    // without the lock. Methods ending in _locked expect the caller to hold it, and since it is
    // not recursive they must not call plug, remove or shutdown.
    std::mutex mutex_;
    GObjectPtr<UMockdevTestbed> testbed_;
    std::string root_;
    std::unique_ptr<UeventSender> events_;
    std::map<std::string, Node> nodes_;  // by sysfs name: usb1, 1-2, 1-2.4
    std::set<std::string> hubs_;         // sysfs names of the hubs below the root hubs
    std::map<std::uint8_t, Bus> buses_;
};

UsbSimLink::UsbSimLink(std::shared_ptr<TestbedCore> core, std::shared_ptr<UsbDeviceModel> model,
                       UsbPortPath place, int device_number)
    : core_(std::move(core)),
      model_(std::move(model)),
      place_(std::move(place)),
      device_number_(device_number) {}

UsbSimLink::~UsbSimLink() {
    // An exception leaving a destructor would end the whole program.
    try {
        unplug();
    } catch (...) {
        // An unplug that fails while the link ends leaves nothing to do.
    }
}

std::optional<Bytes> UsbSimLink::receive(std::chrono::milliseconds timeout) {
    return model_->receive(timeout);
}

void UsbSimLink::send(const Bytes& bytes) {
    model_->send(bytes);
}

bool UsbSimLink::kernel_driver_was_detached() const {
    return model_->kernel_driver_was_detached();
}

// The order matters: the model is ended only after the host has had its chance to take the queued
// answers, and the node goes last. The core's mutex is not held during the wait, so other devices
// can be plugged or removed meanwhile. The result of the model's unplug decides whether this call
// also removes the node.
void UsbSimLink::unplug() {
    model_->let_host_take_answers(kHostTakesAnswers);
    if (model_->unplug()) {
        core_->remove(place_, device_number_);
    }
}

// Built from the stored place and number in the same form as add_node_locked's node_path, so the
// two must change together. It still answers after the device is gone.
std::string UsbSimLink::device_node() const {
    return "/dev/bus/usb/" + three_digits(place_.bus) + "/" + three_digits(device_number_);
}

UsbTestbed::UsbTestbed() : core_(std::make_shared<TestbedCore>()) {}

UsbTestbed::~UsbTestbed() {
    // Called explicitly because links may share the core and keep it alive; the devices have to
    // end with the testbed, not with the last link.
    core_->shutdown();
}

const std::string& UsbTestbed::root() const {
    return core_->root();
}

std::unique_ptr<UsbSimLink> UsbTestbed::plug(const UsbPortPath& place,
                                             const UsbDeviceDescription& description) {
    TestbedCore::Plugged plugged = core_->plug(place, description);
    return std::make_unique<UsbSimLink>(core_, std::move(plugged.model), place, plugged.device_number);
}

}  // namespace kuv::sim::usb
