// Log records name the function they were made in by its bare name, whatever form the compiler gives it.
#include <gtest/gtest.h>

#include <string>

#include "core/console_log.h"
#include "core/function_name.h"
#include "core/loggers.h"
#include "temp_folder.h"

namespace kuv {
namespace {

// Cutting at the last "::" is not enough, because template arguments can hold one too:
// wait_for_new would come out as "UsbBusError,class <lambda_2> >". Cutting at the first "<" fails
// as well, for "operator<" and for a lambda inside a function. The space in "operator ()" must
// also go, so that both compiler forms give one name.
TEST(FunctionName, IsBareOnEveryCompiler) {
    const struct {
        const char* compiled;
        const char* bare;
    } cases[] = {
        {"download_process", "download_process"},  // GCC and Clang
        {"kuv::cli::KuvCli::download_process", "download_process"},
        {"kuv::PlatformDevScan::PlatformDevScan", "PlatformDevScan"},
        {"kuv::`anonymous-namespace'::announce_wait", "announce_wait"},
        {"kuv::station::DevicePort::run::<lambda_1>::operator ()", "operator()"},
        {"operator()", "operator()"},
        {"kuv::`anonymous-namespace'::wait_for_new<class kuv::UsbBusError,class <lambda_2> >",
         "wait_for_new"},
        {"kuv::Scan<kuv::a::B>::poll", "poll"},
        {"kuv::Packet::operator<", "operator<"},
        {"", ""},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(bare_function_name(entry.compiled), entry.bare) << entry.compiled;
    }
    // A call site may carry no function name at all; null gives an empty name, as "" does.
    EXPECT_EQ(bare_function_name(nullptr), "");
}

// A record as MSVC's __FUNCTION__ places it, with a Windows file path.
const spdlog::source_loc kMsvcCallSite{"C:\\kuv\\src\\cli\\kuv_cli.cpp", 212,
                                       "kuv::cli::KuvCli::download_process"};

// The same qualified call site goes through both logs, so each has to shorten the name itself
// before it writes the record.
TEST(FunctionName, BothLogsWriteTheBareName) {
    const test::TempFolder temp;

    const std::string console_path = (temp.path() / "console.log").string();
    start_console_log(console_path);
    console_log().log(kMsvcCallSite, spdlog::level::info, "start new session");
    // The file is read right after this, so the record must have reached it.
    flush_console_log();
    EXPECT_NE(test::read_text(console_path).find(" - INFO  - download_process - start new session\n"),
              std::string::npos)
        << test::read_text(console_path);

    RunLogSettings settings;
    settings.folder = temp.path() / "runLogs";
    settings.process_name = "kuv";
    Logger run_log;
    run_log.open(settings);
    run_log.info("KUV v6.2.0", CallSite(kMsvcCallSite));
    // Stops the test here if the record could not be written, before the file is read.
    ASSERT_TRUE(run_log.flush());
    const std::string written = test::read_text(settings.folder / "run_log_all.log");
    EXPECT_NE(written.find(" | kuv_cli.download_process: 212 | INFO | - KUV v6.2.0\n"), std::string::npos)
        << written;
}

}  // namespace
}  // namespace kuv
