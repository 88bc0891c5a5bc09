#include "AnsiText.h"

#include <gtest/gtest.h>

namespace {

TEST(Windows1251, LettersAndSignsReadAsTheCodePageHasThem) {
    const struct {
        unsigned char byte;
        char16_t expected;
    } cases[] = {
        {0x41, u'A'}, {0x7F, 0x7F}, {0x80, u'Ђ'},   {0x82, u'‚'}, {0x88, u'€'}, {0x98, 0x0098},
        {0x99, u'™'}, {0x9F, u'џ'}, {0xA0, 0x00A0}, {0xA5, u'Ґ'}, {0xA8, u'Ё'}, {0xAD, 0x00AD},
        {0xB2, u'І'}, {0xB4, u'ґ'}, {0xB8, u'ё'},   {0xB9, u'№'}, {0xBF, u'ї'}, {0xC0, u'А'},
        {0xDF, u'Я'}, {0xE0, u'а'}, {0xFC, u'ь'},   {0xFF, u'я'},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.byte));
        const char byte = static_cast<char>(tc.byte);
        EXPECT_EQ(fromWindows1251(QByteArrayView(&byte, 1)), QString(QChar(tc.expected)));
    }
    EXPECT_EQ(fromWindows1251("\xD2\xE5\xF1\xF2 4711"), QStringLiteral("Тест 4711"));
}

TEST(Windows1251, EveryByteSurvivesAReadAndAWrite) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        all.append(static_cast<char>(b));
    }
    const QString text = fromWindows1251(all);
    ASSERT_EQ(text.size(), 256);
    EXPECT_FALSE(text.contains(QChar(QChar::ReplacementCharacter)));
    EXPECT_EQ(toWindows1251(text), all); // one byte per character and back: no two alike

    // Straight to UTF-8 (one, two and three bytes a character), after text already there.
    std::string utf8 = "x";
    appendWindows1251AsUtf8(utf8, all);
    EXPECT_EQ(utf8, "x" + text.toStdString());
}

TEST(Windows1251, CharactersOutsideTheCodePageHaveNoBytes) {
    EXPECT_EQ(toWindows1251(u"Müller"), std::nullopt);
    EXPECT_EQ(toWindows1251(QString::fromUtf8("\xF0\x9F\x98\x80")), std::nullopt);
    EXPECT_EQ(toWindows1251(QString(QChar(QChar::ReplacementCharacter))), std::nullopt);
    EXPECT_EQ(toWindows1251(u"Път №5"), QByteArray("\xCF\xFA\xF2 \xB9\x35"));
}

TEST(Utf8, WellFormedBytesOnly) {
    const struct {
        const char* name;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "COM1;4711", true},
        {"two-byte", "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"byte-order mark", "\xEF\xBB\xBF", true},
        {"Windows-1251 text", "caf\xE9", false},
        {"lone continuation byte", "\x80", false},
        {"cut short at the end", "ab\xD0", false},
        {"cut short by ASCII", "\xE2\x82x", false},
        {"overlong two-byte", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"never a lead byte", "\xF5\x80\x80\x80", false},
        {"0xFF", "\xFF", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(isUtf8(tc.bytes), tc.valid);
    }
}

TEST(Utf8, CheckOverPiecesCarriesACharacterAcross) {
    Utf8Check check;
    check.feed("ab\xE2");
    EXPECT_FALSE(check.valid());
    EXPECT_FALSE(check.failed());
    check.feed("\x82");
    check.feed("\xAC!");
    EXPECT_TRUE(check.valid());
    check.feed("\xE2x");
    EXPECT_TRUE(check.failed());
    check.feed("plain");
    EXPECT_FALSE(check.valid()); // a fault stays
}

TEST(FileText, Utf8WhenValidElseWindows1251) {
    const struct {
        const char* name;
        QByteArray bytes;
        QString expected;
    } cases[] = {
        {"ASCII", "4711", QStringLiteral("4711")},
        {"UTF-8", "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82", QStringLiteral("Тест")},
        {"Windows-1251", "\xD2\xE5\xF1\xF2", QStringLiteral("Тест")},
        {"Latin word in Windows-1251", "caf\xE9", QStringLiteral("cafй")},
        {"one bad byte makes it all Windows-1251", "\xD0\xA2\xFC", QStringLiteral("Рўь")},
        {"byte-order mark is text", "\xEF\xBB\xBF\x31", QChar(0xFEFF) + QStringLiteral("1")},
        {"empty", "", QString()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(fromAnsi(tc.bytes), tc.expected);
    }
}

} // namespace
