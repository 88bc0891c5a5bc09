// The bench's button commands over fake ports, without a window: each reaches its link, and the
// work a quit would lose follows the test run.

#include "BenchCommands.h"
#include "BenchCore.h"
#include "FakeCommPort.h"
#include "ManualTimer.h"
#include "RecordingPause.h"

#include <gtest/gtest.h>

namespace {

struct NoView : ReadCycleView {
    bool clearValuesChecked() const override { return false; }
    void setStartCaption(const QString& caption) override { this->caption = caption; }
    void setMeterLabels(int, const PanelTexts&) override {}
    void clearLabels() override {}
    void log(const QString& line) override { lines << line; }
    QString caption;
    QStringList lines;
};

class BenchCommandsTest : public ::testing::Test {
protected:
    BenchCommandsTest() {
        core.links().setPortTexts(
            [] {
                return MbusPortTexts{"ttyM", "2400", "EVEN", "650"};
            },
            [] {
                return GeneratorTexts{"ttyG", "19200", "NONE", "50", false};
            });
    }
    FakeCommPort mbusPort, generatorPort;
    ManualTimer answerTimer, pollTimer;
    RecordingPause pause;
    BenchCore core{{&mbusPort, &generatorPort, &answerTimer, &pollTimer, &pause}};
    NoView view;
    BenchCommands commands{core, view};
};

TEST_F(BenchCommandsTest, EachButtonReachesItsLink) {
    commands.setFrequency();
    EXPECT_EQ(generatorPort.writes.value(0), "set freq=50");
    commands.askPulses();
    EXPECT_EQ(generatorPort.writes.value(1), "get puls");
    commands.startGenerator();
    EXPECT_EQ(generatorPort.writes.mid(2), (QList<QByteArray>{"set str1", "set str1"}));
    EXPECT_TRUE(pollTimer.isActive()) << "the pulse poll runs with the generator";
    commands.stopGenerator();
    EXPECT_EQ(generatorPort.writes.mid(4), (QList<QByteArray>{"set stop", "set stop"}));
    EXPECT_FALSE(pollTimer.isActive());
    commands.closeGenerator();
    EXPECT_FALSE(generatorPort.isOpen());
    EXPECT_EQ(mbusPort.writes, QList<QByteArray>())
        << "the generator's buttons leave the M-Bus line alone";

    commands.singleRead("1");
    EXPECT_EQ(mbusPort.written(), QByteArray::fromHex("107b017c16"));
    EXPECT_TRUE(mbusPort.isOpen());
    commands.closeReadingPort();
    EXPECT_FALSE(mbusPort.isOpen());
}

TEST_F(BenchCommandsTest, TheWorkAtStakeFollowsTheRun) {
    core.table().setCell(1, 0, "12345601");
    core.table().setCell(1, 1, "1");
    EXPECT_EQ(commands.work().meters, 1);
    EXPECT_FALSE(commands.work().running);
    commands.startStop();
    EXPECT_TRUE(commands.readCycle().processStarted());
    EXPECT_TRUE(commands.work().running);
    EXPECT_EQ(view.caption, "STOP");
    EXPECT_FALSE(lossQuestion(LossAction::Quit, commands.work()).isEmpty());
    commands.startStop();
    EXPECT_FALSE(commands.work().running);
    EXPECT_EQ(view.caption, "START");
}

} // namespace
