// Runs the built mbus-decode on small inputs and checks output, stderr and exit status.
#include "FrameBuilder.h"
#include "SampleMeters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

using namespace mbus::test;
namespace fs = std::filesystem;

namespace {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class MbusDecodeTool : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("mbus-decode-test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << content;
        return p.string();
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    RunResult run(const std::string& args, const std::string& stdinText = "") {
        const std::string in = write("stdin.txt", stdinText);
        const std::string cmd = std::string("'") + MBUS_DECODE_BIN + "' " + args + " < '" + in +
                                "' > '" + (dir_ / "out").string() + "' 2> '" +
                                (dir_ / "err").string() + "'";
        const int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "out"), slurp(dir_ / "err")};
    }
    static std::vector<nlohmann::json> lines(const std::string& out) {
        std::vector<nlohmann::json> v;
        std::istringstream s(out);
        std::string line;
        while (std::getline(s, line)) {
            v.push_back(nlohmann::json::parse(line));
        }
        return v;
    }
    fs::path dir_;
};

} // namespace

TEST_F(MbusDecodeTool, JsonObjectOfAHeatMeter) {
    const RunResult r = run("--json", toHex(heatMeter()) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto objs = lines(r.out);
    ASSERT_EQ(objs.size(), 1u);
    const nlohmann::json& o = objs[0];
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) {
        keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    const std::vector<std::string> expected = {
        "address", "device", "errors", "id", "len", "main", "medium", "mfr1",
        "mfr2", "position1", "result", "status", "values", "version"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(o["result"], 0);
    EXPECT_EQ(o["id"], "71234508");
    EXPECT_EQ(o["medium"], 4);
    EXPECT_EQ(o["main"], 1000);
    EXPECT_EQ(o["position1"], 2);
    ASSERT_EQ(o["values"].size(), 11u);
    EXPECT_EQ(o["values"][4], nlohmann::json::parse("[65.2, 11, 0, 10, 90]"));
    // Shortest text that reads back as the same double.
    EXPECT_NE(r.out.find("[65.2, 11, 0, 10, 90]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[28504.27, 4, 0, 12, 20]"), std::string::npos) << r.out;
}

TEST_F(MbusDecodeTool, HexForms) {
    // The log window's dump (blanks, a final blank), packed hex, lower case, CR LF.
    const Bytes f = waterMeter();
    std::string packed;
    for (char c : toHex(f)) {
        if (c != ' ') {
            packed.push_back(static_cast<char>(std::tolower(c)));
        }
    }
    const std::string input = "# comment\n\n" + toHex(f) + " \n" + packed + "\r\n   \n";
    const RunResult r = run("--json", input);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto objs = lines(r.out);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0], objs[1]);
    EXPECT_EQ(objs[0]["id"], "00451234");
}

TEST_F(MbusDecodeTool, ResultCodesAndOutOfRangeStop) {
    Bytes bad = heatMeter();
    bad[bad.size() - 2] ^= 0xFF;
    Bytes tooLong(256, 0x2F);
    const RunResult r = run("--json", toHex(bad) + "\n" + toHex(tooLong) + "\n10 00 00 68 00 16\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto objs = lines(r.out);
    ASSERT_EQ(objs.size(), 3u);
    EXPECT_EQ(objs[0]["result"], 3);
    EXPECT_EQ(objs[0]["values"].size(), 0u);
    EXPECT_EQ(objs[0]["id"], ""); // fields of a fresh decoder
    EXPECT_TRUE(objs[1]["result"].is_null());
    EXPECT_TRUE(objs[1]["error"].is_string());
    EXPECT_FALSE(objs[0].contains("error"));
    EXPECT_EQ(objs[2]["result"], 1);
}

TEST_F(MbusDecodeTool, NotHexLinesAndUnreadableFiles) {
    const std::string good = toHex(apatorMeter());
    const std::string file = write("mixed.txt", good + "\nhello\n6 8\n" + good + "\n");
    const RunResult r = run("--json '" + file + "' '" + (dir_ / "missing.txt").string() + "'");
    EXPECT_EQ(r.status, 2);
    const auto objs = lines(r.out);
    ASSERT_EQ(objs.size(), 4u);
    EXPECT_EQ(objs[1], nlohmann::json::parse(R"({"line": 2, "error": "not hex"})"));
    EXPECT_EQ(objs[2], nlohmann::json::parse(R"({"line": 3, "error": "not hex"})"));
    EXPECT_EQ(objs[3]["result"], 0);
    EXPECT_NE(r.err.find(file + ":2: not hex"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":3: not hex"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.txt: cannot read file"), std::string::npos) << r.err;
}

TEST_F(MbusDecodeTool, ListingByDefault) {
    const RunResult r = run("", toHex(heatMeter()) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("telegram 1: result 0 (frame decoded)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("id 71234508"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5: 65.2 C (flow/external)  dif 0x0A vif 0x5A"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("main 1000 kWh"), std::string::npos) << r.out;
}
