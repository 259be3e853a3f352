#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <string>

namespace kuv::test {

// Files written byte for byte into a folder that is removed with the object.
class TempFiles {
  public:
    // The path of the file `name`, filled with `bytes`.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = folder() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good()) << "cannot write " << path;
        return path;
    }

    std::string folder() const { return dir_.path().toStdString(); }

  private:
    QTemporaryDir dir_;
};

inline std::string data_file(const std::string& name) {
    return std::string(KUV_TEST_DATA_DIR) + "/" + name;
}

}  // namespace kuv::test
