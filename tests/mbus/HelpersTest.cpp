// Byte helpers, data-field lengths, the extension-bit test and the bounded arrays.
#include "MbusDecode.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mbus;

TEST(ByteHelpers, AssembleMostSignificantFirst) {
    EXPECT_EQ(CreateWord(0x12, 0x34), 4660);
    EXPECT_EQ(CreateWord(0xFF, 0xFF), 65535);
    EXPECT_EQ(Create24bit(0x80, 0x00, 0x01), 8388609);
    EXPECT_EQ(Create24bit(0xFF, 0xFF, 0xFF), 16777215);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int and the
    // minus sign would apply only afterwards.
    EXPECT_EQ(CreateDoubleWord(0x80, 0x00, 0x00, 0x00), -2147483647 - 1);
    EXPECT_EQ(CreateDoubleWord(0xFF, 0xFF, 0xFF, 0xFF), -1);
    EXPECT_EQ(CreateDoubleWord(0x7F, 0xFF, 0xFF, 0xFF), 2147483647);
    EXPECT_EQ(CreateDoubleWord(0x01, 0x02, 0x03, 0x04), 0x01020304);
}

TEST(GetDataSection, LengthOfEveryDataFieldCode) {
    const MbusDecode d;
    // The index is the data-field code itself: code 5 takes 4 bytes, code 14 takes 6.
    const std::vector<int> expected = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, 13, 6, 18};
    for (int code = 0; code < 16; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(d.GetDataSection(static_cast<std::uint8_t>(code)), expected[code]);
    }
    // Codes that do not fit four bits have no length and give 255; the first such code and the
    // largest byte are tried.
    EXPECT_EQ(d.GetDataSection(0x10), 255);
    EXPECT_EQ(d.GetDataSection(0xFF), 255);
}

TEST(CheckExtension, CountsOnlyBytesWithBit7) {
    const MbusDecode d;
    // The counter starts at 3 to show that it is added to, not set: 0x8A has bit 7 and makes it 4,
    // while 0x0A clears the flag and leaves the 4.
    std::uint8_t n = 3;
    bool flag = false;
    d.CheckExtension(0x8A, n, flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(n, 4);
    d.CheckExtension(0x0A, n, flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(n, 4);
}

TEST(IndexedArray, OneBasedAndBounded) {
    ArrayMbus a;
    // Index 1 is element 0 and index 255 is element 254, so both ends of the shift by one are
    // checked through elements().
    a[1] = 0x68;
    a[255] = 0x16;
    EXPECT_EQ(a.elements()[0], 0x68);
    EXPECT_EQ(a.elements()[254], 0x16);
    EXPECT_THROW(a[0], std::out_of_range);
    EXPECT_THROW(a[256], std::out_of_range);
    ArrayData slots;
    EXPECT_NO_THROW(slots[24]);
    EXPECT_THROW(slots[25], std::out_of_range);
    // The exception is caught by hand to compare its text, which names the rejected index and the
    // valid range. Without a throw this block would pass, but the check above already demands one.
    try {
        slots[25] = 1;
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "M-Bus decoder: index 25 outside 1..24");
    }
}

TEST(NewDecoder, AllZeroAndCharIdEmpty) {
    const MbusDecode d;
    EXPECT_EQ(d.valuesCount, 0);
    EXPECT_TRUE(d.charID.empty());
    EXPECT_EQ(d.telegram_length, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.errors, 0);
    for (int n = 1; n <= 24; ++n) {
        EXPECT_EQ(d.value[n], 0.0);
        EXPECT_EQ(d.units[n], 0);
    }
}

TEST(LoadTelegram, ResetsTheDecoderAndRejectsLongAnswers) {
    MbusDecode d;
    // The decoder is made dirty first, including a telegram byte far behind the four that are
    // loaded, so a reset of only the overwritten part would fail.
    d.valuesCount = 5;
    d.status = 9;
    d.telegram[200] = 0x55;
    const std::uint8_t bytes[] = {0x68, 0x03, 0x03, 0x68};
    d.LoadTelegram(bytes, sizeof bytes);
    EXPECT_EQ(d.telegram_length, 4);
    EXPECT_EQ(d.valuesCount, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.telegram[4], 0x68);
    EXPECT_EQ(d.telegram[200], 0); // bytes beyond the answer read as in a new decoder

    // One byte more than the telegram array can index is refused; the same buffer cut to 255 bytes
    // then loads into the same decoder.
    std::vector<std::uint8_t> big(256, 0x2F);
    EXPECT_THROW(d.LoadTelegram(big.data(), big.size()), std::out_of_range);
    EXPECT_NO_THROW(d.LoadTelegram(big.data(), 255));
}
