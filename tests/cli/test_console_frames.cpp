// The console program's data frames when a payload ends exactly on a frame boundary: what reaches the board
// on the wire, for an ordinary image, the DDR parameter image's segments and the UFS firmware file.
#include <gtest/gtest.h>

#include <QProcess>

#include "sim_fixture.h"
#include "support/boundary_plan.h"

namespace kuv::cli::testing {
namespace {

class ConsoleFramesTest : public sim::testing::SimulatorFixture {
  protected:
    sim::testing::TempDir work_;
};

TEST_F(ConsoleFramesTest, PayloadsOfWholeFramesEndWithoutAnEmptyFrame) {
    start(test::BoundaryPlan::kScenario);
    const test::BoundaryPlan plan = test::write_boundary_plan(work_.path());

    QProcess kuv;
    kuv.setProcessChannelMode(QProcess::MergedChannels);
    kuv.setWorkingDirectory(QString::fromStdString(work_.path().string()));
    kuv.start(QStringLiteral(KUV_BUILD_DIR "/kuv"),
              {QStringLiteral("-port"), QString::fromStdString(simulator_->device(0).force_load_address()),
               QStringLiteral("-path"), QStringLiteral("kuv.xml"), QStringLiteral("--load-ufs-para")});
    ASSERT_TRUE(kuv.waitForStarted(5000));
    if (!kuv.waitForFinished(30000)) {
        kuv.kill();
        kuv.waitForFinished(2000);
        FAIL() << "kuv did not end within 30 s";
    }
    const std::string output = kuv.readAll().toStdString();
    ASSERT_EQ(kuv.exitCode(), 0) << output;

    EXPECT_EQ(data_frame_lengths(), test::BoundaryPlan::frames());
    const auto transfers = plan.transfers();
    const auto orders = test::BoundaryPlan::transfer_orders();
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(orders[i]));
        EXPECT_EQ(stored_image(orders[i], transfers[i].first), transfers[i].second);
    }
}

}  // namespace
}  // namespace kuv::cli::testing
