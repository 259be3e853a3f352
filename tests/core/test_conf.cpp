#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/conf.h"
#include "core/growing_text.h"
#include "core/platform.h"

namespace kuv {
namespace {

TEST(Version, IsTheReleaseText) {
    EXPECT_EQ(version, "KUV v6.2.0");
}

TEST(TrimUnreadableChar, KeepsPrintableCharactersInOrder) {
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    const char abc_nuls[] = {'A', 'B', 'C', 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"trailing NULs of a short device answer", QString::fromLatin1(abc_nuls, 8), QStringLiteral("ABC")},
        {"blank stays, tab goes", QStringLiteral("A B\tC"), QStringLiteral("A BC")},
        {"controls anywhere", QString::fromLatin1("\x01X\x1fY\x7fZ\r\n"), QStringLiteral("XYZ")},
        {"all printable ASCII kept", QString::fromLatin1(" !~09azAZ"), QString::fromLatin1(" !~09azAZ")},
        {"no-break space is a space separator", QString::fromUtf8("A\u00A0B"), QStringLiteral("AB")},
        {"ideographic space", QString::fromUtf8("A\u3000B"), QStringLiteral("AB")},
        {"line and paragraph separators", QString::fromUtf8("A\u2028B\u2029C"), QStringLiteral("ABC")},
        {"format characters", QString::fromUtf8("A\u200BB\uFEFFC\u00ADD"), QStringLiteral("ABCD")},
        {"private use", QString::fromUtf8("A\uE000B"), QStringLiteral("AB")},
        {"unassigned", QString(QChar(0x0378)) + QStringLiteral("A"), QStringLiteral("A")},
        {"letters beyond ASCII stay", QString::fromUtf8("\u00E9\u4E2D"), QString::fromUtf8("\u00E9\u4E2D")},
        {"supplementary letters stay", QString::fromUtf8("\U0001D400"), QString::fromUtf8("\U0001D400")},
        {"lone surrogate goes", QString(QChar(0xD800)) + QStringLiteral("A"), QStringLiteral("A")},
        {"empty", QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unreadable_char(c.input), c.expected);
    }
}

TEST(ResourcePath, JoinsTheFolderOnlyWhenPackaged) {
    const std::string sep(1, platform::path_separator());
    EXPECT_EQ(resource_path_in("", "fastboot"), "fastboot");
    EXPECT_EQ(resource_path_in("/opt/kuv/resources", "fastboot"), "/opt/kuv/resources" + sep + "fastboot");
    EXPECT_EQ(resource_path_in("/opt/kuv/resources" + sep, "fastboot.exe"),
              "/opt/kuv/resources" + sep + "fastboot.exe");
    // The test binary has no resources folder beside it: unpackaged.
    EXPECT_EQ(resource_path("fastboot"), "fastboot");
}

// A fastboot tool started while one of our files is open (the run log, a console log, an image being read)
// must not hold it: on Windows a file that a child holds cannot be renamed by the run log's rotation.
TEST(OpenFile, NoChildProcessInheritsTheFile) {
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kuv-open-file-test";
    std::filesystem::create_directories(folder);
    for (const char* mode : {"ab", "rb", "wb"}) {
        SCOPED_TRACE(mode);
        const std::filesystem::path file = folder / (std::string("held-") + mode[0]);
        std::unique_ptr<std::FILE, Closer>(platform::open_file(file, "ab"));  // exists for "rb"
        const std::unique_ptr<std::FILE, Closer> opened(platform::open_file(file, mode));
        ASSERT_NE(opened, nullptr);
        QProcess child;
        child.start(QStringLiteral("ls"), {QStringLiteral("-l"), QStringLiteral("/proc/self/fd/")});
        ASSERT_TRUE(child.waitForFinished(10000));
        const std::string listing = child.readAllStandardOutput().toStdString();
        EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;  // the child listed its descriptors
        EXPECT_EQ(listing.find(file.string()), std::string::npos) << listing;
    }
    std::filesystem::remove_all(folder);
}

// The program's own path on Windows, read as GetModuleFileNameW gives it: cut to the buffer's size, and the
// count equal to that size when cut. A path of any length Windows allows is read whole, one longer is none.
TEST(ReadGrowingText, ReadsATextCutToTheBufferUntilItFits) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{12}, std::size_t{259}, std::size_t{260},
                                     std::size_t{1040}, std::size_t{32767}, std::size_t{32768}}) {
        SCOPED_TRACE(length);
        const std::wstring path(length, L'x');
        int calls = 0;
        const std::wstring read = read_growing_text<wchar_t>([&](wchar_t* buffer, std::size_t size) {
            ++calls;
            const std::size_t written =
                std::min(path.size(), size - 1);  // always terminated, as Windows does
            path.copy(buffer, written);
            buffer[written] = L'\0';
            return path.size() < size ? path.size() : size;
        });
        EXPECT_EQ(read, length < 32768 ? path : std::wstring()) << "after " << calls << " calls";
        EXPECT_LE(calls, 8);
    }
}

}  // namespace
}  // namespace kuv
