#pragma once

// The SHA-256 of an image file as the fastboot tool is handed it, taken while the tool flashes it, so that
// hashing a large image adds nothing to the flash's time.

#include <atomic>
#include <string>
#include <thread>

namespace kuv::engine {

// SHA-256 of the file at `path` (UTF-8) as it is read now, in lower-case hexadecimal; empty when it cannot be
// read or `cancelled` became true first. Reads the file in blocks: an image of any size costs one block of
// memory, and a cancel is seen within one block.
std::string file_sha256(const std::string& path, const std::atomic<bool>* cancelled = nullptr);

// One file's SHA-256, computed on a thread of its own from construction on. The owner takes the result or
// destroys it; cancel() may come from any thread and ends the reading within one block.
class FileDigest {
  public:
    explicit FileDigest(std::string path);
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    void cancel() { cancelled_ = true; }
    // Waits for the digest (the owner's thread only, once); empty when cancelled or unreadable.
    std::string result();

  private:
    std::atomic<bool> cancelled_{false};
    std::string sha256_;  // written by the thread, read after it is joined
    std::thread thread_;
};

}  // namespace kuv::engine
