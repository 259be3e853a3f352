/*
 * Checks the conversion between UTF-8 and UTF-16 in both directions. Well-formed text must convert
 * exactly each way, while malformed input must still give a result, with U+FFFD in place of what
 * cannot be decoded.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/utf_text.h"

namespace kuv {
namespace {

// Text in UTF-8 and in UTF-16 (char16_t here, wchar_t on Windows: the same template serves both).
struct Pair {
    const char* what;
    std::string utf8;
    std::u16string utf16;
};

TEST(UtfText, ConvertsBothWaysWithoutLoss) {
    // The NUL row passes explicit lengths, because a string built from the bare literal would end
    // at the NUL and test just "a".
    const Pair cases[] = {
        {"empty", "", u""},
        {"ASCII path", "C:\\kuv\\kuv_all.xml", u"C:\\kuv\\kuv_all.xml"},
        {"Chinese path", "D:\\固件\\配置\\kuv_all.xml", u"D:\\固件\\配置\\kuv_all.xml"},
        {"two-byte forms", "Größe ½", u"Größe ½"},
        {"outside the basic plane: a surrogate pair", "板\U0001F600", u"板\U0001F600"},
        {"a NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Pair& pair : cases) {
        EXPECT_EQ(utf16_from_utf8(pair.utf8), pair.utf16) << pair.what;
        EXPECT_EQ(utf8_from_utf16(pair.utf16), pair.utf8) << pair.what;
    }
}

TEST(UtfText, MalformedSequencesBecomeTheReplacementCharacter) {
    // U+FFFD encoded in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
    const std::u16string lone_low = {char16_t(0xDE00), u'c'};
    EXPECT_EQ(utf8_from_utf16(lone_high), "a" + replacement + "b");
    EXPECT_EQ(utf8_from_utf16(lone_low), replacement + "c");

    // A truncated or invalid sequence gives one U+FFFD as a whole: E5 9B before z becomes one, and
    // z survives. FE and FF give one each.
    const struct {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } bad_utf8[] = {
        {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"a sequence cut short by the next character", "\xE5\x9Bz", u"\uFFFDz"},
        {"a sequence cut short by the end", "z\xE5\x9B", u"z\uFFFD"},
        {"an overlong form of '/'", "\xC0\xAF", u"\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"bytes that never start a character", "\xFE\xFF", u"\uFFFD\uFFFD"},
    };
    for (const auto& entry : bad_utf8) {
        EXPECT_EQ(utf16_from_utf8(entry.utf8), entry.utf16) << entry.what;
    }
}

}  // namespace
}  // namespace kuv
