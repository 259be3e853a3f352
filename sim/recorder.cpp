/*
 * Stores what a simulated device did, both in files and in memory. JSON lines and image bytes go
 * straight to their descriptors through one write loop, while the image and partition records stay
 * in vectors guarded by a mutex, so that other threads can copy them. The device's folder must be
 * checked and created before the two logs are opened in it.
 */
#include "sim/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <QJsonDocument>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"

namespace kuv::sim {
namespace {

UniqueFd open_for_writing(const std::filesystem::path& path, int extra_flags) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644));
    if (!fd.valid()) {
        throw IoError("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

// One write() may take only part of the buffer: of 1000 bytes it may take 600, and the next round
// then offers the remaining 400. A size of 0 makes no call at all.
void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            // A signal arrived before a byte was written, so the same bytes are offered again.
            if (errno == EINTR) {
                continue;
            }
            throw IoError("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void create_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw IoError("cannot create the folder " + folder.string() + ": " + error.message());
    }
}

// Must run before the transcript is opened, since opening creates the very file this looks for.
// Creating the two subfolders also creates the device's folder above them.
std::filesystem::path checked_transcript_path(const std::filesystem::path& folder) {
    const auto path = folder / "transcript.jsonl";
    if (std::filesystem::exists(path)) {
        throw IoError("the folder " + folder.string() +
                      " already holds the results of a run; choose another output folder or remove it");
    }
    create_folder(folder / "images");
    create_folder(folder / "fastboot");
    return path;
}

std::string safe_file_name(const std::string& name) {
    std::string safe;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || c == '.';
        safe.push_back(plain ? c : '_');
    }
    // A leading dot gets an underscore before it and an empty name becomes one: "../a" turns into
    // "_.._a".
    if (safe.empty() || safe.front() == '.') {
        safe.insert(safe.begin(), '_');
    }
    return safe;
}

}  // namespace

JsonLinesFile::JsonLinesFile(const std::filesystem::path& path)
    : path_(path), fd_(open_for_writing(path, O_APPEND)) {}

void JsonLinesFile::append(const QJsonObject& line) {
    QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
    // The newline joins the buffer before the write, so that object and line end go out together;
    // the compact form has no line breaks of its own.
    text.append('\n');
    write_all(fd_.get(), reinterpret_cast<const std::uint8_t*>(text.constData()),
              static_cast<std::size_t>(text.size()), path_);
}

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path), fd_(open_for_writing(path, O_TRUNC)) {}

void ImageFile::write(const std::uint8_t* data, std::size_t size) {
    write_all(fd_.get(), data, size, path_);
}

// Members are initialised in the order the class declares them, which this relies on: folder_ is
// set before the path check uses it, and that check creates the fastboot folder before the command
// log is opened there.
DeviceRecorder::DeviceRecorder(int device_index, std::filesystem::path folder, Clock::time_point epoch)
    : device_index_(device_index),
      folder_(std::move(folder)),
      epoch_(epoch),
      transcript_(checked_transcript_path(folder_)),
      fastboot_log_(std::make_unique<JsonLinesFile>(folder_ / "fastboot" / "commands.jsonl")) {}

double DeviceRecorder::seconds() const {
    return std::chrono::duration<double>(Clock::now() - epoch_).count();
}

QJsonObject DeviceRecorder::stamped(QJsonObject line) const {
    line.insert(QStringLiteral("time"), seconds());
    line.insert(QStringLiteral("device"), device_index_);
    return line;
}

void DeviceRecorder::transcript(QJsonObject line) {
    transcript_.append(stamped(std::move(line)));
}

void DeviceRecorder::event(const QString& name, QJsonObject details) {
    details.insert(QStringLiteral("event"), name);
    transcript(std::move(details));
}

// The third transfer, with id 0x80, gets order 3, the file images/003-id80.bin and index 2. The
// record is added only once its file is open, so a failure leaves none behind. Records are never
// removed, which keeps indices valid.
std::size_t DeviceRecorder::begin_image(std::uint32_t image_id, std::uint64_t announced,
                                        std::unique_ptr<ImageFile>& file) {
    std::lock_guard lock(records_mutex_);
    ImageRecord record;
    record.order = static_cast<int>(images_.size()) + 1;
    record.image_id = image_id;
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "%03d-id%x.bin", record.order, image_id);
    record.file = std::string("images/") + name.data();
    record.announced = announced;
    record.status = "receiving";
    file = std::make_unique<ImageFile>(folder_ / record.file);
    images_.push_back(record);
    return images_.size() - 1;
}

// `received` is the total so far, not an increment. An index that begin_image did not return makes
// at() throw.
void DeviceRecorder::update_image(std::size_t index, std::uint64_t received, const std::string& status) {
    std::lock_guard lock(records_mutex_);
    images_.at(index).received = received;
    images_.at(index).status = status;
}

std::vector<ImageRecord> DeviceRecorder::images() const {
    std::lock_guard lock(records_mutex_);
    return images_;
}

std::filesystem::path DeviceRecorder::partition_path(const std::string& partition) const {
    return folder_ / "fastboot" / (safe_file_name(partition) + ".img");
}

// Flashing a partition again only updates its size, so the list keeps the order of first flashes.
void DeviceRecorder::record_partition(const std::string& partition, std::uint64_t size) {
    std::lock_guard lock(records_mutex_);
    const std::string file = "fastboot/" + partition_path(partition).filename().string();
    for (auto& record : partitions_) {
        if (record.partition == partition) {
            record.size = size;
            return;
        }
    }
    partitions_.push_back({partition, file, size});
}

std::vector<PartitionRecord> DeviceRecorder::partitions() const {
    std::lock_guard lock(records_mutex_);
    return partitions_;
}

void DeviceRecorder::fastboot_command(QJsonObject line) {
    fastboot_log_->append(stamped(std::move(line)));
}

}  // namespace kuv::sim
