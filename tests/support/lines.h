#pragma once
// Assertions on the lines a program or an engine printed or showed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv::test {

// Whether `needles` appear in `lines` in this order (other lines may stand between them).
inline ::testing::AssertionResult appear_in_order(const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const std::string& needle : needles) {
        while (at < lines.size() && lines[at] != needle) {
            ++at;
        }
        if (at == lines.size()) {
            std::string all;
            for (const auto& line : lines) {
                all += "  [" + line + "]\n";
            }
            return ::testing::AssertionFailure() << "missing, or out of order: [" << needle << "] in\n"
                                                 << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kuv::test
