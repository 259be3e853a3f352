/*
 * Builds a set of simulated devices over one transport, runs them together and reports the result
 * as JSON. The constructor checks the options and creates the devices; start() sets their threads
 * going, and each device reports its phases back through a listener that counts the finished ones.
 * stop() ends and joins them all. summary() collects what the devices and their recorders hold,
 * and write_summary() puts it into the output folder.
 */
#include "sim/simulator.h"

#include <sys/resource.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/errors.h"

namespace kuv::sim {
namespace {

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Lower-case and without padding: 255 becomes "0xff".
QString hex(std::uint32_t value) {
    return QStringLiteral("0x") + QString::number(value, 16);
}

// Each getter takes the device's lock separately, so for a running device the values may stem from
// different moments; "end" stays empty until it has finished. Sizes become doubles, JSON's number
// type in Qt, which hold whole numbers exactly up to 2^53.
QJsonObject device_summary(const SimDevice& device) {
    QJsonArray images;
    for (const auto& image : device.recorder().images()) {
        images.append(QJsonObject{{QStringLiteral("order"), image.order},
                                  {QStringLiteral("image_id"), hex(image.image_id)},
                                  {QStringLiteral("file"), QString::fromStdString(image.file)},
                                  {QStringLiteral("announced"), static_cast<double>(image.announced)},
                                  {QStringLiteral("received"), static_cast<double>(image.received)},
                                  {QStringLiteral("status"), QString::fromStdString(image.status)}});
    }
    QJsonArray partitions;
    for (const auto& partition : device.recorder().partitions()) {
        partitions.append(
            QJsonObject{{QStringLiteral("partition"), QString::fromStdString(partition.partition)},
                        {QStringLiteral("file"), QString::fromStdString(partition.file)},
                        {QStringLiteral("size"), static_cast<double>(partition.size)}});
    }
    return {{QStringLiteral("index"), device.index()},
            {QStringLiteral("folder"), QString::fromStdString(device.recorder().folder().string())},
            {QStringLiteral("force_load"), QString::fromStdString(device.force_load_address())},
            {QStringLiteral("fastboot"), QString::fromStdString(device.fastboot_serial())},
            {QStringLiteral("phase"), QString::fromLatin1(to_string(device.phase()))},
            {QStringLiteral("end"), QString::fromStdString(device.end_reason())},
            {QStringLiteral("cpu_s"), device.cpu_seconds()},
            {QStringLiteral("images"), images},
            {QStringLiteral("partitions"), partitions}};
}

}  // namespace

Simulator::Simulator(SimulatorOptions options, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
    if (options_.device_count < 1 || options_.device_count > kMaxDevices) {
        throw RangeError("the number of devices must be 1 to " + std::to_string(kMaxDevices) + ", not " +
                         std::to_string(options_.device_count));
    }
    // The last port is base + count - 1: base 65530 takes 6 devices (up to 65535) but not 7. This
    // keeps the cast to 16 bits below from wrapping. Base 0 skips the check, as each device then
    // picks any free port.
    if (options_.fastboot_base_port != 0 && options_.fastboot_base_port + options_.device_count - 1 > 65535) {
        throw RangeError("fastboot ports from " + std::to_string(options_.fastboot_base_port) + " for " +
                         std::to_string(options_.device_count) + " devices go beyond 65535");
    }
    // One epoch for the whole set, so that the recorders of different devices share a time origin.
    const auto epoch = SimDevice::Clock::now();
    for (int index = 0; index < options_.device_count; ++index) {
        SimDevice::Options device;
        device.index = index;
        device.folder = options_.output / ("dev" + std::to_string(index));
        device.fastboot_port = options_.fastboot_base_port == 0
                                   ? 0
                                   : static_cast<std::uint16_t>(options_.fastboot_base_port + index);
        device.epoch = epoch;
        // Runs on the device threads, so calls for different devices can overlap. The caller's
        // listener comes before the count: once all_finished_ is set, it has returned from every
        // device's Finished call. The last thread is still on its way out then, so stop() is
        // needed to join it.
        device.on_phase = [this](int device_index, DevicePhase phase, const std::string& detail) {
            if (options_.on_phase) {
                options_.on_phase(device_index, phase, detail);
            }
            if (phase == DevicePhase::Finished && ++finished_count_ == device_count()) {
                all_finished_.set();
            }
        };
        // The devices keep references to options_.scenario and *transport_, and the listener keeps
        // `this`, so all three must stay in place while a device thread runs.
        devices_.push_back(std::make_unique<SimDevice>(std::move(device), options_.scenario, *transport_));
    }
}

// The threads must be joined before the members go, because the listener uses them until its last
// call.
Simulator::~Simulator() {
    stop();
}

void Simulator::start() {
    for (auto& device : devices_) {
        device->start();
    }
}

void Simulator::stop() {
    // Ask every device first so that they wind down together, then wait for each.
    for (auto& device : devices_) {
        device->request_stop();
    }
    for (auto& device : devices_) {
        device->stop();
    }
}

// May be called while devices run. cpu_seconds() is then read twice per device, so "devices_s" can
// be slightly more than the sum of the "cpu_s" values.
QJsonObject Simulator::summary() const {
    QJsonArray devices;
    double devices_cpu = 0;
    for (const auto& device : devices_) {
        devices.append(device_summary(*device));
        devices_cpu += device->cpu_seconds();
    }
    // RUSAGE_SELF covers all threads of the process, so the process times already include the
    // device threads and must not be added to "devices_s".
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {
        {QStringLiteral("transport"), QString::fromStdString(transport_->name())},
        {QStringLiteral("output"), QString::fromStdString(options_.output.string())},
        {QStringLiteral("devices"), devices},
        {QStringLiteral("cpu"), QJsonObject{{QStringLiteral("devices_s"), devices_cpu},
                                            {QStringLiteral("process_user_s"), seconds(usage.ru_utime)},
                                            {QStringLiteral("process_system_s"), seconds(usage.ru_stime)}}}};
}

// Replaces an earlier summary. QFile creates no folders, so the output folder must exist;
// otherwise open() fails and IoError is thrown.
std::filesystem::path Simulator::write_summary() const {
    const auto path = options_.output / "summary.json";
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(summary()).toJson(QJsonDocument::Indented)) < 0) {
        throw IoError("cannot write " + path.string() + ": " + file.errorString().toStdString());
    }
    return path;
}

}  // namespace kuv::sim
