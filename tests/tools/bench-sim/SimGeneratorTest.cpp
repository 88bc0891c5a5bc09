#include "SimGenerator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Chunk {
    double atMs;
    std::string bytes; // empty: the line is quiet at atMs
};

struct ParseCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> commands;
};

class GeneratorCommands : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GeneratorCommands, SplitsTheByteStreamIntoCommands) {
    SimGenerator g;
    for (const Chunk& c : GetParam().chunks) {
        if (c.bytes.empty())
            g.idle(c.atMs);
        else
            g.feed(c.bytes, c.atMs);
    }
    EXPECT_EQ(g.commands(), GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, GeneratorCommands,
    ::testing::Values(
        ParseCase{"back_to_back",
                  {{0, "set str1set str1get curr"}},
                  {"set str1", "set str1", "get curr"}},
        ParseCase{"split_over_reads", {{0, "get "}, {3, "cu"}, {5, "rr"}}, {"get curr"}},
        ParseCase{"frequency_ends_at_next_command",
                  {{0, "set freq=30set str1"}},
                  {"set freq=30", "set str1"}},
        ParseCase{"frequency_waits_for_more_digits", {{0, "set freq=1"}, {5, ""}}, {}},
        ParseCase{"frequency_ends_when_quiet",
                  {{0, "set freq=1"}, {3, "00"}, {30, ""}},
                  {"set freq=100"}},
        ParseCase{"noise_skipped", {{0, "\r\nxxget puls"}}, {"get puls"}},
        ParseCase{"line_end_after_command", {{0, "set stop\r\n"}, {40, ""}}, {"set stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimGenerator, CountsAtTheFrequencyFromStartToStop) {
    SimGenerator g(50);
    EXPECT_EQ(g.feed("get curr", 0), "00000\n\r");
    g.feed("set str1", 1000);
    g.feed("set str1", 1100); // the start's repeat does not restart the count
    EXPECT_EQ(g.feed("get puls", 2000), "00050\n\r");
    g.feed("set freq=10", 3000);
    g.idle(3010); // not quiet long enough yet: more digits could follow
    g.idle(3020);
    // The number is complete once the line has been quiet; the new frequency counts from then.
    EXPECT_EQ(g.feed("get curr", 4000), "00110\n\r");
    g.feed("set stop", 5000);
    EXPECT_EQ(g.feed("get curr", 9000), "00120\n\r");
    EXPECT_FALSE(g.running());
}

TEST(SimGenerator, NewRunCountsFromZeroWhileTheTotalGoesOn) {
    SimGenerator g(100);
    g.feed("set str1", 0);
    g.feed("set stop", 1000);
    g.feed("set str1", 2000);
    EXPECT_EQ(g.count(2500), 50u);
    EXPECT_EQ(g.total(2500), 150u);
}

TEST(SimGenerator, ReplyShowsTheLowFiveDigits) {
    SimGenerator g(100);
    g.feed("set str1", 0);
    EXPECT_EQ(g.feed("get curr", 1000012), "00001\n\r"); // 100001 pulses
}

TEST(SimGenerator, FrequencyAboveHundredIsIgnored) {
    SimGenerator g(50);
    g.feed("set freq=150set str1", 0);
    EXPECT_EQ(g.frequency(), 50);
}

TEST(SimGenerator, GarbageFaultSpoilsTheReply) {
    SimGenerator g;
    g.garbage = true;
    const std::string reply = g.feed("get curr", 0);
    EXPECT_NE(reply.substr(0, 7), "00000\n\r");
    EXPECT_NE(reply.find("00000\n\r"), std::string::npos);
}

TEST(SimGenerator, SilentFaultStopsAnsweringButKeepsCounting) {
    SimGenerator g(100);
    g.silentAfter = 2;
    g.feed("set str1", 0);
    EXPECT_EQ(g.feed("get curr", 100), "00010\n\r");
    EXPECT_EQ(g.feed("get puls", 200), "00020\n\r");
    EXPECT_EQ(g.feed("get curr", 300), "");
    EXPECT_EQ(g.feed("get curr", 400), "");
    EXPECT_EQ(g.count(500), 50u);
}

} // namespace
