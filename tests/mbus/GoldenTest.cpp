// Every field of every golden telegram decodes as recorded in data/decode.golden.
#include "GoldenDump.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace mbus::test;

namespace {

// Splits the part behind the first " | " at whitespace, so runs of blanks make no difference. The
// line must contain that separator, since the start is computed from its position without a check.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line.substr(line.find(" | ") + 3));
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

} // namespace

TEST(Golden, EveryFieldAsRecorded) {
    std::ifstream in(HEATBENCH_DECODE_GOLDEN);
    ASSERT_TRUE(in) << HEATBENCH_DECODE_GOLDEN << ": cannot read";
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        expected.push_back(line);
    }
    const std::vector<GoldenCase> cases = goldenCases();
    // Cases and recorded lines are paired by position, so this has to stop the test before the
    // loop indexes expected with i.
    ASSERT_EQ(cases.size(), expected.size()) << "golden file and cases differ in number";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string have = goldenLine(cases[i]);
        if (have == expected[i]) {
            continue;
        }
        SCOPED_TRACE(cases[i].name);
        const std::vector<std::string> a = words(have);
        const std::vector<std::string> b = words(expected[i]);
        bool reported = false;
        for (std::size_t k = 0; k < std::max(a.size(), b.size()) && !reported; ++k) {
            // The shorter list is filled up with "(none)", so a missing or extra word at the end
            // is reported too.
            const std::string x = k < a.size() ? a[k] : "(none)";
            const std::string y = k < b.size() ? b[k] : "(none)";
            if (x != y) {
                ADD_FAILURE() << "decoded " << x << ", recorded " << y;
                reported = true;
            }
        }
        // Lines can differ while their words agree, in the text before the separator or in
        // spacing. The whole lines are compared then, so the difference still fails.
        if (!reported) {
            EXPECT_EQ(have, expected[i]);
        }
    }
}
