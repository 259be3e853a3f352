#include "station/dev_scanner.h"

// Placeholder bodies: the listing and the following of a device come next.

namespace kuv::station {

DevScannerSources DevScannerSources::platform() {
    return {};
}

DevScanner::DevScanner(QObject* parent) : DevScanner(DevScannerSources::platform(), parent) {}

DevScanner::DevScanner(DevScannerSources sources, QObject* parent)
    : QThread(parent), sources_(std::move(sources)) {}

DevScanner::~DevScanner() {
    end();
    wait();
}

void DevScanner::scan_ports() {
    device_list_.clear();
    emit populate_combo_box_sig(device_list_);
}

void DevScanner::set_com_no(const std::string& name) {
    const std::lock_guard<std::mutex> guard(mutex_);
    com_no_ = name;
}

std::string DevScanner::com_no() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return com_no_;
}

std::string DevScanner::fastboot_sn() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return fastboot_sn_;
}

std::string DevScanner::serial_physical_location() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return serial_physical_location_;
}

QStringList DevScanner::device_list() const {
    return device_list_;
}

void DevScanner::run() {}

}  // namespace kuv::station
