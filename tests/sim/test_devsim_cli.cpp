#include <gtest/gtest.h>

#include <signal.h>

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include "sim_test_support.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;

const QString kDevsim = QStringLiteral(KUV_BUILD_DIR "/kuv-devsim");

struct DevsimRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

DevsimRun run_devsim(const QStringList& arguments) {
    QProcess process;
    process.start(kDevsim, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

bool path_exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

QJsonObject read_summary(const std::filesystem::path& output) {
    QFile file(QString::fromStdString((output / "summary.json").string()));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(DevsimCommandLine, HelpListsEveryOption) {
    const DevsimRun run = run_devsim({QStringLiteral("--help")});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* option : {"--scenario", "--out", "--devices", "--transport", "--symlink",
                               "--fastboot-port", "--version", "-- program", "KUV_SIM_PORT"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option << " missing from:\n" << run.out;
    }
}

TEST(DevsimCommandLine, RefusesWhatItCannotUseAndSaysWhy) {
    testing::TempDir folder;
    const auto bad = folder.path() / "bad.json";
    const std::string bad_text = R"({"faults": [{"nth": 1, "action": "nak", "reason": "error bogus"}]})";
    testing::write_file(bad, Bytes(bad_text.begin(), bad_text.end()));
    const auto used = folder.path() / "used";
    std::filesystem::create_directories(used / "dev0");
    testing::write_file(used / "dev0" / "transcript.jsonl", {});
    const QString out = QString::fromStdString((folder.path() / "out").string());

    struct Case {
        QStringList arguments;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {{QStringLiteral("-s"), QString::fromStdString(bad.string()), QStringLiteral("-o"), out},
         1,
         "kuv-devsim: error: scenario " + bad.string() +
             ": faults[0].reason: unknown NAK reason \"error bogus\""},
        {{QStringLiteral("-s"), QStringLiteral("/nonexistent.json"), QStringLiteral("-o"), out},
         1,
         "scenario /nonexistent.json: cannot read it"},
        {{QStringLiteral("-o"), QString::fromStdString(used.string())},
         1,
         "already holds the results of a run"},
        {{QStringLiteral("--devices"), QStringLiteral("65")}, 2, "--devices takes a number from 1 to 64"},
        {{QStringLiteral("--transport"), QStringLiteral("serial")}, 2, "--transport takes pty or usb"},
        {{QStringLiteral("--fastboot-port"), QStringLiteral("x")}, 2, "--fastboot-port takes a number"},
        {{QStringLiteral("stray")}, 2, "unexpected argument \"stray\""},
        {{QStringLiteral("--bogus")}, 2, "Unknown option 'bogus'"},
        {{QStringLiteral("-o"), out, QStringLiteral("--")}, 2, "-- must be followed by a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const DevsimRun run = run_devsim(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(DevsimCommandLine, RunsAProgramAgainstTheDevicesAndExitsWithItsStatus) {
    testing::TempDir folder;
    const auto output = folder.path() / "out";
    const auto link = folder.path() / "ttyKUV";
    // The program opens the port by the name it was given, sends CONN_START and keeps the answer.
    const QString program =
        QStringLiteral(
            "test \"$KUV_SIM_DEVICES\" = 2 && test \"$KUV_SIM_PORT1\" = \"%1\" && "
            "case \"$KUV_SIM_FASTBOOT1\" in tcp:127.0.0.1:*) ;; *) exit 90;; esac && "
            "printf '\\137\\372\\001\\000\\004\\000\\000\\000\\132\\132\\132\\132\\174\\376\\257\\365' > "
            "\"$KUV_SIM_PORT1\" && "
            "head -c 29 \"$KUV_SIM_PORT1\" > \"$KUV_SIM_OUT/answer.bin\" && exit 7")
            .arg(QString::fromStdString(link.string() + "1"));
    const DevsimRun run =
        run_devsim({QStringLiteral("-o"), QString::fromStdString(output.string()), QStringLiteral("-n"),
                    QStringLiteral("2"), QStringLiteral("--symlink"), QString::fromStdString(link.string()),
                    QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), program});
    EXPECT_EQ(run.exit_code, 7) << run.out << run.err;
    EXPECT_EQ(get_resp_type(testing::read_file(output / "answer.bin")), RespType::ACK);
    EXPECT_NE(run.out.find("kuv-devsim: device 1 force-load " + link.string() + "1 fastboot tcp:127.0.0.1:"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("kuv-devsim: cpu user "), std::string::npos) << run.out;
    EXPECT_FALSE(path_exists(link.string() + "0"));
    EXPECT_FALSE(path_exists(link.string() + "1"));

    const QJsonObject summary = read_summary(output);
    const QJsonArray devices = summary.value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[1].toObject().value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    EXPECT_TRUE(summary.value(QStringLiteral("cpu")).toObject().contains(QStringLiteral("process_user_s")));
    const auto transcript = testing::read_json_lines(output / "dev1" / "transcript.jsonl");
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const QJsonObject& line) {
        return line.value(QStringLiteral("type")).toString() == QStringLiteral("CONN_START");
    }));
}

TEST(DevsimCommandLine, TerminationLeavesNoPortsLinksOrProcessesBehind) {
    testing::TempDir folder;
    const auto output = folder.path() / "out";
    const auto link = folder.path() / "ttyKUV";
    QProcess devsim;
    devsim.start(kDevsim,
                 {QStringLiteral("-o"), QString::fromStdString(output.string()), QStringLiteral("-n"),
                  QStringLiteral("2"), QStringLiteral("--symlink"), QString::fromStdString(link.string()),
                  QStringLiteral("--"), QStringLiteral("sleep"), QStringLiteral("60")});
    std::string out;
    const QRegularExpression running(QStringLiteral("running sleep \\(pid (\\d+)\\)"));
    QRegularExpressionMatch match;
    while (!(match = running.match(QString::fromStdString(out))).hasMatch() &&
           devsim.waitForReadyRead(5000)) {
        out += devsim.readAllStandardOutput().toStdString();
    }
    ASSERT_TRUE(match.hasMatch()) << out;
    const pid_t child = match.captured(1).toInt();
    const std::string pts = std::filesystem::read_symlink(link.string() + "0").string();
    ASSERT_TRUE(path_exists(pts));

    devsim.terminate();
    ASSERT_TRUE(devsim.waitForFinished(10000));
    EXPECT_EQ(devsim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(devsim.exitCode(), 128 + SIGTERM);
    EXPECT_FALSE(path_exists(link.string() + "0"));
    EXPECT_FALSE(path_exists(link.string() + "1"));
    EXPECT_FALSE(path_exists(pts));
    EXPECT_NE(::kill(child, 0), 0) << "the program under test was ended and reaped";
    EXPECT_TRUE(std::filesystem::exists(output / "summary.json"));
}

}  // namespace
}  // namespace kuv::sim
