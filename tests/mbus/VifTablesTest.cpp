// VIF, medium and unit-lookup tables.
#include "Decoding.h"

#include <gtest/gtest.h>

using namespace mbus;
using namespace mbus::test;

namespace {

struct VifCase {
    std::uint8_t vif;
    std::uint8_t unit;
    double multiplier;
    std::uint8_t note;
};

// The first and last code of every range, and the codes without a unit.
const VifCase vifCases[] = {
    {0x00, 1, 0.000001, 0}, {0x03, 1, 0.001, 0},    {0x06, 1, 1, 0},      {0x07, 1, 10, 0},
    {0x08, 2, 0.001, 0},    {0x0D, 2, 100, 0},      {0x0E, 3, 1, 0},      {0x0F, 3, 10, 0},
    {0x10, 4, 0.000001, 0}, {0x13, 4, 0.001, 0},    {0x17, 4, 10, 0},     {0x18, 0, 1, 0},
    {0x1F, 0, 1, 0},        {0x20, 5, 1, 1},        {0x23, 5, 1, 4},      {0x24, 6, 1, 1},
    {0x26, 6, 1, 3},        {0x27, 6, 1, 4},        {0x28, 7, 0.001, 0},  {0x2D, 7, 100, 0},
    {0x2E, 8, 1, 0},        {0x2F, 8, 10, 0},       {0x30, 9, 1, 0},      {0x36, 9, 1000000, 0},
    {0x37, 0, 1, 0},        {0x38, 10, 0.001, 5},   {0x3B, 10, 1, 5},     {0x3F, 10, 10000, 5},
    {0x40, 0, 1, 0},        {0x57, 0, 1, 0},        {0x58, 11, 0.001, 0}, {0x5A, 11, 0.1, 0},
    {0x5B, 11, 1, 0},       {0x5C, 20, 0.001, 0},   {0x5F, 20, 1, 0},     {0x60, 18, 0.001, 6},
    {0x63, 18, 1, 6},       {0x64, 11, 0.001, 7},   {0x67, 11, 1, 7},     {0x68, 12, 1, 0},
    {0x6A, 12, 100, 0},     {0x6B, 0, 1, 0},        {0x6C, 13, 1, 8},     {0x6D, 13, 1, 9},
    {0x6E, 17, 1, 0},       {0x6F, 0, 1, 0},        {0x70, 16, 1, 0},     {0x71, 0, 1, 0},
    {0x73, 0, 1, 0},        {0x74, 14, 1, 0},       {0x75, 0, 1, 0},      {0x77, 0, 1, 0},
    {0x78, 15, 1, 0},       {0x79, 0, 1, 0},        {0x7C, 0, 1, 0},      {0x7D, 0, 1, 0},
    {0x7E, 0, 1, 0},        {0x7F, 0, 1, 0},        {0xFE, 0, 1, 0},      {0xFF, 0, 1, 0},
    {0x93, 4, 0.001, 0},    {0x80, 1, 0.000001, 0}, {0xDA, 11, 0.1, 0},
};

} // namespace

TEST(DecodeVif, MultiplierUnitAndNote) {
    const MbusDecode d;
    for (const VifCase& c : vifCases) {
        SCOPED_TRACE(testing::Message() << "VIF 0x" << std::hex << int{c.vif});
        double m = -5;
        std::uint8_t unit = 99;
        std::uint8_t note = 99;
        d.Decode_Vif(c.vif, m, unit, note);
        EXPECT_EQ(unit, c.unit);
        EXPECT_EQ(m, c.multiplier); // exactly the double of the decimal power
        EXPECT_EQ(note, c.note);
    }
}

TEST(DecodeVif, ExtensionBitIgnoredExceptForFeAndFf) {
    const MbusDecode d;
    for (int vif = 0x80; vif <= 0xFD; ++vif) {
        SCOPED_TRACE(vif);
        double m1 = 0, m2 = 0;
        std::uint8_t u1 = 0, u2 = 0, n1 = 0, n2 = 0;
        d.Decode_Vif(static_cast<std::uint8_t>(vif), m1, u1, n1);
        d.Decode_Vif(static_cast<std::uint8_t>(vif - 0x80), m2, u2, n2);
        EXPECT_EQ(u1, u2);
        EXPECT_EQ(m1, m2);
        EXPECT_EQ(n1, n2);
    }
}

TEST(DecodeVif, NoCodeGivesUnit19OrAbove20) {
    const MbusDecode d;
    for (int vif = 0; vif <= 0xFF; ++vif) {
        double m = 0;
        std::uint8_t u = 0, n = 0;
        d.Decode_Vif(static_cast<std::uint8_t>(vif), m, u, n);
        EXPECT_TRUE(u <= 18 || u == 20) << vif;
    }
}

TEST(DecodeMediumUnit, EveryMediumByte) {
    const MbusDecode d;
    const std::pair<int, int> listed[] = {
        {0x01, 4}, {0x02, 1}, {0x03, 4}, {0x04, 1}, {0x05, 4},  {0x06, 4},
        {0x07, 4}, {0x08, 17}, {0x09, 4}, {0x0A, 1}, {0x0B, 1}, {0x0C, 1},
        {0x0D, 1}, {0x16, 4}, {0x17, 4}, {0x18, 12}};
    for (int m = 0; m <= 0xFF; ++m) {
        int expected = 15;
        for (const auto& [medium, unit] : listed) {
            if (medium == m) {
                expected = unit;
            }
        }
        EXPECT_EQ(d.DecodeMediumUnit(static_cast<std::uint8_t>(m)), expected) << m;
    }
}

TEST(ReturnSpecifiedValue, FirstSlotWithTheUnitOrMinusOne) {
    // External temperature (VIF 0x65) before the flow temperature (0x59): both unit 11.
    const Decoded r = decode(longFrame(Header{}, join({
                                                     {0x02, 0x65, 0xF4, 0x01},
                                                     {0x02, 0x59, 0x70, 0x17},
                                                     {0x02, 0x3B, 0x78, 0x00},
                                                 })));
    ASSERT_EQ(r.result, 0);
    EXPECT_DOUBLE_EQ(r.d->ReturnSpecifiedValue(11), 5.0);
    EXPECT_DOUBLE_EQ(r.d->ReturnSpecifiedValue(10), 120.0);
    EXPECT_EQ(r.d->ReturnSpecifiedValue(19), -1);
    EXPECT_EQ(r.d->ReturnSpecifiedValue(20), -1);

    MbusDecode empty;
    for (int unit = 0; unit <= 20; ++unit) {
        EXPECT_EQ(empty.ReturnSpecifiedValue(static_cast<std::uint8_t>(unit)), -1);
    }
}

TEST(ReturnSpecifiedValue, SlotIndexBeyond24Throws) {
    MbusDecode d;
    d.valuesCount = 30; // only a caller can do this; the walk stops at 17
    EXPECT_THROW(d.ReturnSpecifiedValue(11), std::out_of_range);
}
