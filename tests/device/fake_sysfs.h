#pragma once

// A sysfs tree in a temporary folder, laid out as the kernel lays out a USB serial adapter's tty:
// class/tty/<name>/device links to the adapter's interface, whose parent is the USB device with busnum and
// devpath. Pass root() where the code takes its sysfs root.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace kuv::test {

class FakeSysfs {
  public:
    const std::filesystem::path& root() const { return folder_.path(); }

    // A tty on the interface of the USB device at `kernel_name` (bus, port path) with the given ids: by
    // default a board in its boot ROM's force-load state.
    void usb_tty(const std::string& tty, const std::string& busnum, const std::string& devpath,
                 const std::string& kernel_name, const std::string& vendor_id = "12d1",
                 const std::string& product_id = "ff88") const {
        namespace fs = std::filesystem;
        const fs::path usb_device = root() / "devices/pci0000:00/0000:00:14.0/usb1" / kernel_name;
        write(usb_device / "busnum", busnum + "\n");
        write(usb_device / "devpath", devpath + "\n");
        write(usb_device / "idVendor", vendor_id + "\n");
        write(usb_device / "idProduct", product_id + "\n");
        const fs::path interface = usb_device / (kernel_name + ":1.0") / tty;
        fs::create_directories(interface / "tty" / tty);
        fs::create_directories(root() / "class/tty" / tty);
        fs::create_directory_symlink(interface, root() / "class/tty" / tty / "device");
    }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

  private:
    TempFolder folder_;
};

}  // namespace kuv::test
