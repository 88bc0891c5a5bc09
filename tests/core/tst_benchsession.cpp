// The bench's settings file and type catalogue at a window's start and close, without a window.

#include "BenchCore.h"
#include "BenchSession.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class BenchSessionTest : public ::testing::Test {
protected:
    void write(const QString& name, const QByteArray& text) {
        QFile f(QDir(dir.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(name);
        ASSERT_EQ(f.write(text), text.size());
    }
    QByteArray read(const QString& name) const {
        QFile f(QDir(dir.path()).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString ini = QDir(dir.path()).filePath("heatbench.ini");
    BenchCore core;
    BenchSession session{core, dir.path(), ini};
};

const QList<PortEntry> kPorts{
    {"ttyS0", ""}, {"ttyUSB0", "FT232R USB UART"}, {"ttyS1", ""}, {"ttyUSB1", "CP2102"}};

TEST_F(BenchSessionTest, FirstStartTakesTheFoundPortsOnce) {
    QDir::setCurrent(QDir::rootPath());
    const BenchStart start = session.start();
    EXPECT_EQ(QDir::currentPath(), QDir(dir.path()).canonicalPath());
    ASSERT_TRUE(start.main) << "a missing file is no error";
    EXPECT_EQ(*start.main, defaultMainSettings(dir.path()));
    EXPECT_TRUE(start.logLines.isEmpty()) << qPrintable(start.logLines.join('\n'));
    EXPECT_FALSE(start.window.geometry);
    EXPECT_TRUE(core.types().types.empty());

    const std::optional<PortChoice> first = session.portsFound(kPorts);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mbus, "ttyUSB0") << "ports without a description are passed over";
    EXPECT_EQ(first->generator, "ttyUSB1");
    EXPECT_FALSE(session.portsFound(kPorts)) << "only the first list after the start chooses";

    // A machine with one adapter keeps the generator's port as the window shows it.
    BenchSession again(core, dir.path(), ini);
    again.start();
    const std::optional<PortChoice> one = again.portsFound({{"ttyUSB0", "FT232R"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->mbus, "ttyUSB0");
    EXPECT_TRUE(one->generator.isEmpty());
}

TEST_F(BenchSessionTest, ReadsTheFileAndTheCatalogueIntoTheCore) {
    write("heatbench.ini",
          "[Mbus]\nPort=ttyUSB3\nUseMbus=0\n[Window]\nLeft=10\nTop=20\nWidth=900\nHeight=700\n");
    write("meter-types.ini", "[07]\nName=Calculator DN20\nClass=2\nQp=1.5\nQi=0.015\nDtMin=3\n"
                             "DtMax=70\nPulseValue=1000\nMbusMainRecord=3\n");
    int changes = 0;
    QObject::connect(&core, &BenchCore::typesChanged, [&] { ++changes; });
    const BenchStart start = session.start();
    ASSERT_TRUE(start.main);
    EXPECT_EQ(start.main->mbusPort, "ttyUSB3");
    EXPECT_FALSE(start.main->useMbus);
    EXPECT_EQ(start.main->generatorPort, "COM2") << "a missing key takes its default";
    EXPECT_EQ(start.window.geometry, QRect(10, 20, 900, 700));
    EXPECT_EQ(start.ini.text("Mbus", "Port", ""), "ttyUSB3");
    ASSERT_EQ(core.types().types.size(), 1u);
    EXPECT_EQ(core.types().types[0].code, "07");
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(core.links().profiles());
    const auto profile = core.links().profiles()->mbus("07");
    ASSERT_TRUE(profile) << "the links read their register profiles from the bench's catalogue";
    EXPECT_EQ(profile->mainSlot, 3);
    EXPECT_FALSE(session.portsFound(kPorts)) << "a bench with a settings file keeps its ports";
}

TEST_F(BenchSessionTest, UnreadableFilesAreLoggedAndChangeNothing) {
    TypeCatalogue known;
    known.types.push_back(MeterType{});
    known.types.back().code = "0C";
    core.setTypes(known);
    ASSERT_TRUE(QDir(dir.path()).mkdir("heatbench.ini")); // a folder where the file should be
    write("meter-types.ini", "[07]\nClass=x\n");
    const BenchStart start = session.start();
    EXPECT_FALSE(start.main) << "the window applies its fixed port settings";
    ASSERT_EQ(start.logLines.size(), 2) << qPrintable(start.logLines.join('\n'));
    EXPECT_TRUE(start.logLines[0].startsWith("Settings not read: "))
        << qPrintable(start.logLines[0]);
    EXPECT_TRUE(start.logLines[1].contains("meter-types.ini: [07] Class=x"))
        << qPrintable(start.logLines[1]);
    EXPECT_EQ(core.types(), known);
    EXPECT_TRUE(session.close(defaultMainSettings(dir.path()), {})
                    .startsWith("Can not save settings in INI file - "));
}

TEST_F(BenchSessionTest, CloseWritesTheWindowsKeysAndKeepsTheOthers) {
    write("heatbench.ini", "; bench 3\n[MSExcel]\nFirstID=B4\n[Mbus]\nPort=ttyUSB0\n");
    session.start();
    MainSettings settings = defaultMainSettings(dir.path());
    settings.mbusPort = "ttyUSB2";
    WindowState window;
    window.geometry = QRect(5, 6, 800, 600);
    QDir::setCurrent(QDir::rootPath());
    EXPECT_EQ(session.close(settings, window), QString());
    EXPECT_EQ(QDir::currentPath(), QDir(dir.path()).canonicalPath());
    const IniDocument saved = IniDocument::fromFile(ini);
    EXPECT_EQ(readMainSettings(saved, dir.path()), settings);
    EXPECT_EQ(readWindowState(saved).geometry, window.geometry);
    EXPECT_TRUE(read("heatbench.ini").startsWith("; bench 3\n[MSExcel]\nFirstID=B4\n"));
}

} // namespace
