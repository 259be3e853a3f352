#pragma once
// A small tmpfs of a test's own, to meet the faults of a real disk: a full file system, a read-only one.
// Mounting needs root (CI runs as root) or a user namespace with its own mounts (`unshare -rm <test>`);
// where neither is at hand, mounted() is false and why() says so, for the test to skip with.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kuv::test {

class SmallFileSystem {
  public:
    SmallFileSystem(const std::filesystem::path& where, std::size_t bytes)
        : where_(where), options_("size=" + std::to_string(bytes)) {
        std::filesystem::create_directories(where_);
        if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options_.c_str()) != 0) {
            why_ = "cannot mount a small tmpfs at " + where_.string() + " (" + std::strerror(errno) +
                   "): run as root, or under `unshare -rm`";
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            ::umount2(where_.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return where_; }

    // Takes what space is left with one file, so that the next byte written anywhere on it fails.
    void fill() {
        std::ofstream filler(filler_path(), std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
        filler.clear();
        filler.close();
        // What the block-sized writes left over, byte by byte.
        std::FILE* rest = std::fopen(filler_path().c_str(), "ab");
        if (rest != nullptr) {
            std::setvbuf(rest, nullptr, _IONBF, 0);
            while (std::fputc('f', rest) != EOF) {
            }
            std::fclose(rest);
        }
    }
    // Gives `bytes` of the filler back (whole pages on a tmpfs).
    void free_some(std::uintmax_t bytes) {
        std::error_code ignored;
        const std::uintmax_t size = std::filesystem::file_size(filler_path(), ignored);
        std::filesystem::resize_file(filler_path(), size > bytes ? size - bytes : 0, ignored);
    }
    void free_space() {
        std::error_code ignored;
        std::filesystem::remove(filler_path(), ignored);
    }
    // Remounts it read-only, or writable again; false when the kernel refused.
    bool set_read_only(bool read_only) {
        const unsigned long flags = read_only ? MS_REMOUNT | MS_RDONLY : MS_REMOUNT;
        return ::mount("tmpfs", where_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
    }

  private:
    std::filesystem::path filler_path() const { return where_ / "filler"; }

    std::filesystem::path where_;
    std::string options_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace kuv::test
