#pragma once
// A force-load plan in which every framed payload ends exactly on a frame boundary: an ordinary image of two
// full frames, a DDR parameter image whose first segment, a requested segment and the requested rest of the
// file are each whole frames, and a UFS firmware file of two full firmware frames. Files framed from disk
// (whole or by segment) never end with an empty frame; only the provisioning image sent from memory is
// followed by a remainder frame, and at 287 bytes that frame is the whole image. Both engines read the same
// configuration and the same board answers them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_support.h"

namespace kuv::test {

inline constexpr std::size_t kDataFrame = 16372;
inline constexpr std::size_t kFirmwareFrame = 12288;

struct BoundaryPlan {
    // The board: DDR requests, the UFS identity the firmware list names, no reboot.
    static constexpr const char* kScenario = R"({"reboot": "never",
        "ufs": {"vendor": "ABC", "model": "XYZ123", "version": "0102"},
        "ddr": {"image_id": "0x2", "requests": [{"offset": "0x0", "length": "0x7fe8"},
                                                {"offset": "0x7fe8", "length": "0x0"}]}})";
    // Readable by both configuration readers.
    static constexpr const char* kConfig = R"(<kuv>
  <bootrom tool="uart" baud="115200" cycle="1">
    <image name="loader" id="0x7" path="loader.img" cycle="1"/>
    <image name="ddr_param" id="0x2" path="ddr.bin" cycle="1"/>
    <image name="ufs_param" id="0x3" path="ufs.xml" cycle="1"/>
  </bootrom>
</kuv>)";

    Bytes loader;
    Bytes ddr;
    Bytes firmware;

    // Every DL_DATA length the board must see, in order.
    static std::vector<int> frames() {
        const int data = static_cast<int>(kDataFrame);
        const int firmware = static_cast<int>(kFirmwareFrame);
        return {data,     data,      // loader
                data,                // DDR: boot mark and header
                data,     data,      // DDR: the requested segment
                data,                // DDR: the requested rest of the file
                287,                 // provisioning image, from memory
                firmware, firmware,  // firmware file
                287};                // provisioning image again
    }

    // The transfers the board took, in order: image id and the bytes it must hold. The provisioning
    // images are left out (their bytes are the provisioning image's own tests' business).
    std::vector<std::pair<std::uint32_t, Bytes>> transfers() const {
        const auto part = [this](std::size_t from, std::size_t to) {
            return Bytes(ddr.begin() + static_cast<std::ptrdiff_t>(from),
                         ddr.begin() + static_cast<std::ptrdiff_t>(to));
        };
        return {{0x7, loader},
                {0x2, part(0, kDataFrame)},
                {0x2, part(kDataFrame, 3 * kDataFrame)},
                {0x2, part(3 * kDataFrame, 4 * kDataFrame)},
                {0xE, firmware}};
    }
    // The order number of each of transfers() among all the board's transfers (1-based).
    static std::vector<int> transfer_orders() { return {1, 2, 3, 4, 6}; }
};

// Writes the plan's configuration and files into `folder` (as kuv.xml) and returns their contents.
inline BoundaryPlan write_boundary_plan(const std::filesystem::path& folder) {
    using sim::testing::pattern_bytes;
    BoundaryPlan plan;
    std::filesystem::create_directories(folder / "ZQ_FFU");
    std::ofstream(folder / "kuv.xml") << BoundaryPlan::kConfig;
    plan.loader = pattern_bytes(2 * kDataFrame, 31);
    sim::testing::write_file(folder / "loader.img", plan.loader);
    // Header length H at offset 28, so that the first segment, 16 + H bytes, is one whole frame.
    plan.ddr = pattern_bytes(4 * kDataFrame, 32);
    const std::uint32_t header = kDataFrame - 16;
    for (int i = 0; i < 4; ++i) {
        plan.ddr[28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(header >> (8 * i));
    }
    sim::testing::write_file(folder / "ddr.bin", plan.ddr);
    std::ofstream(folder / "ufs.xml")
        << R"(<root><ufs b_boot_enable="1"/><ufs b_lu_num="3" q_size_kb="1024"/></root>)";
    std::ofstream(folder / "ZQ_FFU" / "ffu_list.txt") << "ABC XYZ123 0102 fw.bin\n";
    plan.firmware = pattern_bytes(2 * kFirmwareFrame, 33);
    sim::testing::write_file(folder / "ZQ_FFU" / "fw.bin", plan.firmware);
    return plan;
}

}  // namespace kuv::test
