#include "MeterError.h"

#include "MeterTable.h"
#include "TableFixtures.h"

#include <gtest/gtest.h>

namespace {

const QLocale kC = QLocale::c();

// A table row of a meter with the given passes (1 to 4), each a value text and a pulse text.
std::string meter(const char* serial, const char* type,
                  std::initializer_list<std::tuple<int, const char*, const char*>> passes) {
    std::vector<std::string> cells(14);
    cells[0] = serial;
    cells[1] = "1";
    cells[2] = type;
    for (const auto& [pass, value, pulses] : passes) {
        cells[3 * pass] = value;
        cells[3 * pass + 1] = pulses;
    }
    std::string row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        row += (i ? "|" : "") + cells[i];
    }
    return row;
}

struct Case {
    const char* name;
    Rows rows;
    VerdictSettings settings;
    // Per meter row: the expected error in per cent (NAN: none), verdict (-1 none, 0 fail,
    // 1 pass), basis.
    std::vector<double> errors;
    std::vector<int> verdicts;
    std::vector<ErrorBasis> bases;
};

TEST(MeterError, ErrorAndVerdictPerMeter) {
    const double none = NAN;
    const VerdictSettings expect07{{"07", {0.01, 2.0}}};
    const Case cases[] = {
        {"against the expected value, within and beyond the tolerance",
         {meter("A", "07",
                {{1, "100.000", "0"}, {2, "101.000", "100"}, {4, "110.000", "1000"}}), // 0 %
          meter("B", "07", {{1, "100.000", "0"}, {4, "102.500", "1000"}}),             // -75 %
          meter("C", "07", {{1, "100.000", "0"}, {4, "110.150", "1000"}})},            // +1.5 %
         expect07,
         {0, -75, 1.5},
         {1, 0, 1},
         {ErrorBasis::Expected, ErrorBasis::Expected, ErrorBasis::Expected}},
        {"no expected value: deviation from the median of the same type",
         {meter("A", "0C", {{1, "0", "0"}, {4, "10", "1000"}}),
          meter("B", "0C", {{1, "0", "0"}, {4, "12", "1000"}}),
          meter("C", "0C", {{1, "0", "0"}, {4, "11", "1000"}}),
          meter("D", "07", {{1, "0", "0"}, {4, "11", "1000"}})},
         {},
         {-100.0 / 11, 100.0 / 11, 0, none},
         {-1, -1, -1, -1},
         {ErrorBasis::Median, ErrorBasis::Median, ErrorBasis::Median, ErrorBasis::None}},
        {"a type's letter case does not split its median, as it does not its settings",
         {meter("A", "0C", {{1, "0", "0"}, {4, "10", "1000"}}),
          meter("B", "0c", {{1, "0", "0"}, {4, "30", "1000"}})},
         {},
         {-50, 50},
         {-1, -1},
         {ErrorBasis::Median, ErrorBasis::Median}},
        {"median of an even count is the mean of the middle two",
         {meter("A", "0C", {{1, "0", "0"}, {4, "10", "1000"}}),
          meter("B", "0C", {{1, "0", "0"}, {4, "30", "1000"}})},
         {},
         {-50, 50},
         {-1, -1},
         {ErrorBasis::Median, ErrorBasis::Median}},
        {"an expected value without a tolerance gives no verdict",
         {meter("A", "07", {{1, "0", "0"}, {4, "12", "1000"}})},
         {{"07", {0.01, std::nullopt}}},
         {20},
         {-1},
         {ErrorBasis::Expected}},
        {"zero pulses, a pulse count that fell; one pass is no result",
         {meter("A", "07", {{1, "0", "500"}, {4, "10", "500"}}), meter("B", "07", {{1, "5", "0"}}),
          meter("C", "07", {{1, "0", "900"}, {4, "10", "100"}})},
         expect07,
         {none, none},
         {-1, -1},
         {ErrorBasis::None, ErrorBasis::None}},
        {"values that did not rise fail against the expected value",
         {meter("A", "07", {{1, "10", "0"}, {4, "10", "1000"}})},
         expect07,
         {-100},
         {0},
         {ErrorBasis::Expected}},
        {"last pass recorded so far stands in for the final one",
         {meter("A", "07", {{1, "0", "0"}, {3, "5", "500"}})},
         expect07,
         {0},
         {1},
         {ErrorBasis::Expected}},
        {"texts that are no number are missing passes",
         {meter("A", "07", {{1, "N/A", "0"}, {4, "10", "1000"}}),
          meter("", "07", {{1, "1", "0"}, {4, "2", "10"}})},
         expect07,
         {none},
         {-1},
         {ErrorBasis::None}},
        {"an expected value of zero counts as none",
         {meter("A", "07", {{1, "0", "0"}, {4, "10", "1000"}})},
         {{"07", {0.0, 1.0}}},
         {none},
         {-1},
         {ErrorBasis::None}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterTable table;
        fillRows(table, c.rows);
        const std::vector<MeterResult> results = meterResults(table, c.settings, kC);
        ASSERT_EQ(results.size(), c.errors.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            const MeterResult& r = results[i];
            if (std::isnan(c.errors[i])) {
                EXPECT_FALSE(r.errorPercent);
                EXPECT_FALSE(r.note.isEmpty()) << "a missing error says why";
            } else {
                ASSERT_TRUE(r.errorPercent);
                EXPECT_NEAR(*r.errorPercent, c.errors[i], 1e-9);
            }
            EXPECT_EQ(r.passed ? int(*r.passed) : -1, c.verdicts[i]);
            EXPECT_EQ(r.basis, c.bases[i]);
        }
    }
}

TEST(MeterError, ReadsTheBenchsDecimalCommaAndTheCFormat) {
    MeterTable table;
    fillRows(table, {meter("A", "07", {{1, "1,000", "0"}, {4, "11.000", "1000"}})});
    const auto results = meterResults(table, {{"07", {0.01, 1.0}}}, QLocale("de_DE"));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].perPulse);
    EXPECT_DOUBLE_EQ(*results[0].perPulse, 0.01); // 11.000 is eleven, not eleven thousand
    EXPECT_TRUE(results[0].passed.value_or(false));
    EXPECT_NE(resultText(results[0], kC).indexOf("PASS"), -1);
}

} // namespace
