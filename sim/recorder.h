#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QJsonObject>

#include "sim/unique_fd.h"

namespace kuv::sim {

// Appends one JSON object per line to a file; every line is written with one system call, so a reader of the
// file never sees half a line from a running device.
class JsonLinesFile {
  public:
    explicit JsonLinesFile(const std::filesystem::path& path);
    void append(const QJsonObject& line);

  private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// The bytes of one image transfer, written to their file as they arrive.
class ImageFile {
  public:
    explicit ImageFile(const std::filesystem::path& path);
    void write(const std::uint8_t* data, std::size_t size);

  private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// One image transfer as the device saw it.
struct ImageRecord {
    int order = 0;  // 1 for the device's first transfer
    std::uint32_t image_id = 0;
    std::string file;             // relative to the device's folder
    std::uint64_t announced = 0;  // the DL_INFO length
    std::uint64_t received = 0;
    std::string status;  // "receiving", "verified", "verify failed", "abandoned"
};

struct PartitionRecord {
    std::string partition;
    std::string file;  // relative to the device's folder
    std::uint64_t size = 0;
};

// Everything one simulated device leaves in its folder of the output folder:
//   transcript.jsonl       every force-load packet and its answer, and the device's events
//   images/NNN-idX.bin     every image transfer, in order (NNN from 001, X the image id in hexadecimal)
//   fastboot/commands.jsonl every fastboot command and its answer
//   fastboot/PART.img      every flashed partition (the last flash of it)
// Written from the device's thread; the records can be read from any thread.
class DeviceRecorder {
  public:
    using Clock = std::chrono::steady_clock;

    // Creates the folder; fails with IoError when it cannot, or when it already holds a transcript (an
    // earlier run's results are never mixed with this one's).
    DeviceRecorder(int device_index, std::filesystem::path folder, Clock::time_point epoch);

    const std::filesystem::path& folder() const { return folder_; }

    // A transcript line: `line` gets "time" (seconds since the simulator started) and "device" added.
    void transcript(QJsonObject line);
    // A transcript line for something the device did on its own ("event": name).
    void event(const QString& name, QJsonObject details = {});

    // Starts the next image transfer; returns its record's index and opens its file in `file`.
    std::size_t begin_image(std::uint32_t image_id, std::uint64_t announced,
                            std::unique_ptr<ImageFile>& file);
    void update_image(std::size_t index, std::uint64_t received, const std::string& status);
    std::vector<ImageRecord> images() const;

    // Where a flashed partition is stored; the name is made safe for a file name.
    std::filesystem::path partition_path(const std::string& partition) const;
    void record_partition(const std::string& partition, std::uint64_t size);
    std::vector<PartitionRecord> partitions() const;
    void fastboot_command(QJsonObject line);

  private:
    double seconds() const;
    QJsonObject stamped(QJsonObject line) const;

    int device_index_;
    std::filesystem::path folder_;
    Clock::time_point epoch_;
    JsonLinesFile transcript_;
    std::unique_ptr<JsonLinesFile> fastboot_log_;
    mutable std::mutex records_mutex_;
    std::vector<ImageRecord> images_;
    std::vector<PartitionRecord> partitions_;
};

}  // namespace kuv::sim
