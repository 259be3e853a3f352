#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kuv::fuzz {

// The one file through which a fuzz target hands its input to a reader that takes a path. Created in a
// folder of its own on first use, rewritten for every input and removed when the process ends.
class ScratchFile {
  public:
    explicit ScratchFile(const char* file_name) {
        std::string folder_template = (std::filesystem::temp_directory_path() / "kuv-fuzz-XXXXXX").string();
        if (::mkdtemp(folder_template.data()) == nullptr) {
            std::perror("kuv fuzz: cannot create a scratch folder");
            std::abort();
        }
        folder_ = folder_template;
        path_ = (folder_ / file_name).string();
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Replaces the file's content with the input; returns the path to read.
    const std::string& write(const std::uint8_t* data, std::size_t size) {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
            std::fclose(file) != 0) {
            std::perror("kuv fuzz: cannot write the scratch file");
            std::abort();
        }
        return path_;
    }

  private:
    std::filesystem::path folder_;
    std::string path_;
};

}  // namespace kuv::fuzz
