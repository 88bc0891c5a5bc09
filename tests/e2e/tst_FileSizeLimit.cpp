// The program itself under a file-size limit: a write beyond the limit fails and is reported
// like any failed write; it does not kill the program, and the settings file stays whole.

#include "TestFiles.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>

class FileSizeLimitTest : public QObject {
    Q_OBJECT
private slots:
    void closingUnderTheLimitKeepsTheSettingsFile();
};

void FileSizeLimitTest::closingUnderTheLimitKeepsTheSettingsFile() {
    QTemporaryDir dir;
    // The bench folder is the executable's, so the program runs from a copy.
    const QString exe = dir.filePath("heatbench");
    QVERIFY(QFile::copy(HEATBENCH_PATH, exe));
    const QByteArray settings = "[Mbus]\nPort=ttyS7\nSpeed=2400\nParity=Even\n\n"
                                "[MSExcel]\nPath=report.xlsx\nFirstID=B4\n";
    writeFile(dir.filePath("heatbench.ini"), settings);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HEATBENCH_PROBE", "1");
    env.insert("HEATBENCH_QUIT_AFTER_MS", "0");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // Closing the window saves the settings file, which needs more than these 64 bytes.
    program.setChildProcessModifier([] {
        rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    program.start(exe, {});
    QVERIFY2(program.waitForFinished(60000), "heatbench did not end after its window showed");
    const QByteArray output = program.readAll();
    // SIGXFSZ would make it a crash.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(readFile(dir.filePath("heatbench.ini")), settings);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"heatbench", "heatbench.ini"}));
}

QTEST_GUILESS_MAIN(FileSizeLimitTest)
#include "tst_FileSizeLimit.moc"
