// Layouts of the manufacturer data of Apator meters.
#include "MbusDecode.h"

#include <gtest/gtest.h>

#include <string>

using namespace mbus;

namespace {

// A text of `length` characters (character 1 = the DIF 0x0F), the selector at character 12
// and the count 0x04030201 at characters first..first+3 when `first` is set.
std::string apatorText(std::size_t length, unsigned selector, std::size_t first,
                       unsigned char9 = 0x00) {
    std::string s(length, '\0');
    s[0] = '\x0F';
    if (length >= 9) {
        s[8] = static_cast<char>(char9);
    }
    if (length >= 12) {
        s[11] = static_cast<char>(selector);
    }
    const unsigned char count[] = {0x01, 0x02, 0x03, 0x04};
    for (std::size_t i = 0; i < 4 && first != 0 && first + i <= length; ++i) {
        s[first - 1 + i] = static_cast<char>(count[i]);
    }
    return s;
}

} // namespace

TEST(DecodeApator, CountPositionBySelector) {
    struct Case {
        unsigned selector;
        std::size_t first;
    };
    const Case cases[] = {{0x80, 24}, {0x81, 24}, {0x82, 24}, {0x83, 24}, {0x84, 24},
                          {0x86, 24}, {0x87, 24}, {0x85, 25}, {0x02, 24}, {0x40, 21},
                          {0x10, 13}};
    const MbusDecode d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(d.DecodeApator(apatorText(c.first + 3, c.selector, c.first)), 0x04030201);
        EXPECT_EQ(d.DecodeApator(apatorText(c.first + 2, c.selector, c.first)), -1)
            << "text one character short of the count";
    }
}

TEST(DecodeApator, SpecialLayouts) {
    const MbusDecode d;
    // Selector 0x01 is itself the third byte of the count in characters 10 to 13.
    std::string s = apatorText(13, 0x01, 0);
    s[9] = '\x10';
    s[10] = '\x27';
    s[12] = '\x00';
    EXPECT_EQ(d.DecodeApator(s), 0x00012710);

    // Unknown selector: characters 30 to 33 when character 9 is 0x40, else no layout.
    EXPECT_EQ(d.DecodeApator(apatorText(33, 0x55, 30, 0x40)), 0x04030201);
    EXPECT_EQ(d.DecodeApator(apatorText(32, 0x55, 30, 0x40)), -1);
    EXPECT_EQ(d.DecodeApator(apatorText(40, 0x55, 30, 0x41)), -1);

    EXPECT_EQ(d.DecodeApator(apatorText(12, 0x10, 0)), -1);
    EXPECT_EQ(d.DecodeApator(std::string(12, '\x10')), -1);
    EXPECT_EQ(d.DecodeApator(apatorText(26, 0x81, 24)), -1);

    // A count with the top bit set is negative; FF FF FF FF cannot be told from no layout.
    std::string neg = apatorText(16, 0x10, 0);
    neg[12] = neg[13] = neg[14] = '\xFF';
    neg[15] = '\xFF';
    EXPECT_EQ(d.DecodeApator(neg), -1);
    neg[12] = '\xFE';
    EXPECT_EQ(d.DecodeApator(neg), -2);
}
