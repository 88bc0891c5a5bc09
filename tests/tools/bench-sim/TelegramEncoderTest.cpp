#include "TelegramEncoder.h"

#include <gtest/gtest.h>
#include <stdexcept>

using telegram::Bytes;

TEST(TelegramEncoder, LongFrameCountsLengthAndChecksumFromCField) {
    telegram::Header h;
    h.address = 5;
    h.id = 12345678;
    h.manufacturer = telegram::manufacturerCode("APA");
    h.version = 0x1A;
    h.medium = 0x04;
    h.accessNumber = 0x2B;
    const Bytes energy = telegram::record(0x04, {0x06}, telegram::littleEndian(1000, 4));
    // 21 bytes from C to the last record byte; their sum is 0x2D8.
    const Bytes expected{0x68, 0x15, 0x15, 0x68, 0x08, 0x05, 0x72, 0x78, 0x56,
                         0x34, 0x12, 0x01, 0x06, 0x1A, 0x04, 0x2B, 0x00, 0x00,
                         0x00, 0x04, 0x06, 0xE8, 0x03, 0x00, 0x00, 0xD8, 0x16};
    EXPECT_EQ(telegram::rspUd(h, energy), expected);
}

TEST(TelegramEncoder, RefusesFramesBeyondTheLongestLField) {
    const telegram::Header h;
    EXPECT_NO_THROW(telegram::rspUd(h, Bytes(255 - 15, 0x2F)));
    EXPECT_THROW(telegram::rspUd(h, Bytes(255 - 14, 0x2F)), std::length_error);
}

struct FieldCase {
    const char* name;
    Bytes actual;
    Bytes expected;
};

class TelegramFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TelegramFields, Encodes) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encoding, TelegramFields,
    ::testing::Values(
        FieldCase{"bcd8", telegram::bcd(100234, 8), {0x34, 0x02, 0x10, 0x00}},
        FieldCase{"bcd4_drops_high_digits", telegram::bcd(123456, 4), {0x56, 0x34}},
        FieldCase{"bcd6_zero", telegram::bcd(0, 6), {0x00, 0x00, 0x00}},
        FieldCase{"le_negative", telegram::littleEndian(-2, 2), {0xFE, 0xFF}},
        FieldCase{"le_int32", telegram::littleEndian(0x01020304, 4), {0x04, 0x03, 0x02, 0x01}},
        FieldCase{"record_with_extension",
                  telegram::record(0x02, {0xFD, 0x17}, {0x00, 0x00}),
                  {0x02, 0xFD, 0x17, 0x00, 0x00}},
        FieldCase{"manufacturer_APA",
                  telegram::littleEndian(telegram::manufacturerCode("APA"), 2),
                  {0x01, 0x06}}),
    [](const auto& info) { return std::string(info.param.name); });
