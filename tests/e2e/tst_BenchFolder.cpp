// One bench folder, one writer: a second heatbench on the folder is refused, a save waits for
// another program that holds the archive's lock, and a save killed half-way leaves the earlier
// records whole. Real processes: the heatbench executable, util-linux flock(1), and this test
// program started again as a saver that can be killed.

#include "ui_TForm1.h"
#include "AppEnvironment.h"
#include "Archive.h"
#include "BenchLock.h"
#include "LogLines.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TestFiles.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char* kSaverDirVariable = "HEATBENCH_E2E_SAVER_DIR";
constexpr int kSaverRows = 500000; // about 86 MB: a save long enough to be killed in the middle

QByteArray records(const QString& serial, int first, int count) {
    QByteArray out;
    for (int k = first; k < first + count; ++k) {
        measures m;
        m.serial = serial;
        m.value1 = QString::number(k);
        const MeasuresBytes b = encodeMeasures(m);
        out.append(b.data(), MeasuresSize);
    }
    return out;
}

// Name, size, change time and content of every entry of a folder.
QStringList snapshot(const QString& folder) {
    QStringList out;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries) {
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(e.fileName())
                   .arg(e.size())
                   .arg(e.lastModified().toMSecsSinceEpoch())
                   .arg(QString::fromLatin1(readFile(e.filePath()).toHex()));
    }
    return out;
}

qint64 lockOwner(const QString& folder) {
    return QString::fromLatin1(readFile(BenchLock::lockFilePath(folder)).split('\n').value(0))
        .toLongLong();
}

// The child mode of this program: a window over the folder that saves a long table.
int runSaver(const QString& folder) {
    ScriptedDialogs dialogs;
    TForm1 form(
        AppEnvironment{folder, QDir(folder).filePath("heatbench.ini"), &dialogs, nullptr, {}});
    MeterTable& table = form.meterTable();
    {
        MeterTable::BulkUpdate bulk(table);
        table.setGridRowCount(kSaverRows + 1);
        for (int row = 1; row <= kSaverRows; ++row) {
            table.setCell(row, 0, QStringLiteral("new"));
            table.setCell(row, 3, QString::number(row));
        }
    }
    std::puts("saving");
    std::fflush(stdout);
    form.ui().Button_saveDB->click();
    std::puts("saved");
    return 0;
}

} // namespace

class TestBenchFolder : public QObject {
    Q_OBJECT
private slots:
    void secondInstanceIsRefused();
    void withoutDisplaySaysSoAndEndsWith2();
    void readOnlyFolderIsSaid();
    void saveWaitsForAnotherLockHolder();
    void killedSaveLeavesWholeRecords();
};

void TestBenchFolder::secondInstanceIsRefused() {
    QTemporaryDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString exe = QDir(folder).filePath("heatbench");
    QVERIFY(QFile::copy(QStringLiteral(HEATBENCH_PATH), exe));
    writeFile(QDir(folder).filePath("msrs.dat"), records("4711", 1, 3));
    writeFile(QDir(folder).filePath("heatbench.ini"), "[Mbus]\nPort=COM4\n");

    QProcess first;
    first.start(exe);
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY2_WITH_TIMEOUT(lockOwner(folder) == first.processId(),
                              "the first instance to take the bench folder", 10000);
    // The first instance opens its results database once it holds the folder.
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(QDir(folder).filePath("results.db-wal")),
                              "the first instance to open results.db", 10000);
    const QStringList before = snapshot(folder);

    QProcess second;
    second.start(exe);
    QVERIFY2(second.waitForFinished(10000), "the second instance to end by itself");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QString expected =
        QStringLiteral("Another heatbench is already running in %1 (process %2 on host %3, lock "
                       "file %4).")
            .arg(folder)
            .arg(first.processId())
            .arg(QSysInfo::machineHostName(), BenchLock::lockFilePath(folder));
    const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
    QVERIFY2(errors.split('\n').contains(expected), qPrintable(errors));
    QCOMPARE(snapshot(folder), before);
    QCOMPARE(first.state(), QProcess::Running);

    // The lock of a killed instance is stale: the next start takes the folder.
    first.kill();
    QVERIFY(first.waitForFinished());
    QVERIFY(QFileInfo::exists(BenchLock::lockFilePath(folder)));
    QProcess third;
    third.start(exe);
    QVERIFY(third.waitForStarted());
    QTRY_VERIFY2_WITH_TIMEOUT(lockOwner(folder) == third.processId(),
                              "the next instance to take over the stale lock", 10000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    third.waitForFinished();
}

void TestBenchFolder::withoutDisplaySaysSoAndEndsWith2() {
    QTemporaryDir dir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(name);
    }
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(HEATBENCH_PATH), {"--bench", dir.path()});
    QVERIFY2(p.waitForFinished(10000), "heatbench to end by itself");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()),
             QStringLiteral("No display: set DISPLAY or run under a desktop session\n"));
    QVERIFY(QDir(dir.path()).isEmpty()); // nothing of the folder touched
}

// A bench folder where nothing can be made: the window comes up and says so (here on standard
// error as well). Root may write anywhere, so the program then runs as nobody.
void TestBenchFolder::readOnlyFolderIsSaid() {
    QTemporaryDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    writeFile(QDir(folder).filePath("msrs.dat"), QByteArray());
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                              QFile::ExeOther));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HEATBENCH_PROBE", "1");
    env.insert("HEATBENCH_QUIT_AFTER_MS", "300");
    env.insert("HOME", folder);
    p.setProcessEnvironment(env);
    QStringList command{QStringLiteral(HEATBENCH_PATH), "--bench", folder};
    if (::geteuid() == 0) {
        command = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command;
        p.start("setpriv", command);
    } else {
        p.start(command.takeFirst(), command);
    }
    QVERIFY2(p.waitForFinished(30000), "heatbench to close by itself");
    const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(errors.contains(QStringLiteral("The bench folder %1 is read-only: nothing can be "
                                            "saved there")
                                 .arg(folder)),
             qPrintable(errors));
}

// flock(1) takes the archive's lock, appends records of its own, holds the lock a moment and
// appends more; the window's save meanwhile waits, then appends after them. Nothing is lost
// and each saver's records stay in their order.
void TestBenchFolder::saveWaitsForAnotherLockHolder() {
    const QString flock = QStandardPaths::findExecutable("flock");
    QVERIFY2(!flock.isEmpty(), "flock(1) of util-linux is needed");
    QTemporaryDir dir;
    const QString archive = dir.filePath("msrs.dat");
    const QByteArray old = records("old", 1, 2);
    const QByteArray theirs1 = records("theirs", 1, 500);
    const QByteArray theirs2 = records("theirs", 501, 500);
    writeFile(archive, old);
    writeFile(dir.filePath("a.dat"), theirs1);
    writeFile(dir.filePath("b.dat"), theirs2);

    ScriptedDialogs dialogs;
    TForm1 form(AppEnvironment{dir.path(), dir.filePath("heatbench.ini"), &dialogs, nullptr, {}});
    constexpr int kRows = 3000;
    form.meterTable().setGridRowCount(kRows + 1);
    for (int row = 1; row <= kRows; ++row) {
        form.meterTable().setCell(row, 0, "window");
        form.meterTable().setCell(row, 3, QString::number(row));
    }

    QProcess holder;
    holder.setWorkingDirectory(dir.path());
    holder.start(flock, {archive, "sh", "-c",
                         "cat a.dat >> msrs.dat && echo locked && sleep 0.5 && "
                         "cat b.dat >> msrs.dat"});
    QVERIFY2(holder.waitForReadyRead(10000), "the other program to hold the lock");
    QCOMPARE(holder.readLine(), QByteArray("locked\n"));
    form.ui().Button_saveDB->click();
    QVERIFY2(holder.waitForFinished(10000), "the other program to end");
    QCOMPARE(holder.exitCode(), 0);

    const QByteArray data = readFile(archive);
    QCOMPARE(data.size(), old.size() + theirs1.size() + theirs2.size() + kRows * MeasuresSize);
    QVERIFY(data.startsWith(old + theirs1 + theirs2));
    const qint64 start = old.size() + theirs1.size() + theirs2.size();
    for (int row = 1; row <= kRows; ++row) {
        const measures m = decodeMeasures(data.constData() + start + (row - 1) * MeasuresSize);
        QCOMPARE(m.serial, QStringLiteral("window"));
        QCOMPARE(m.value1, QString::number(row));
    }
    // No error: the log has the save's own line only.
    QCOMPARE(logLinesOf(form.ui().Memo1->toPlainText()),
             (QStringList{"", QStringLiteral("Saved %1 records (pass 1) to %2.")
                                  .arg(kRows)
                                  .arg(QDir::toNativeSeparators(archive))}));
}

// A saver killed with SIGKILL in the middle of a long save: the records before it are intact,
// the ones it wrote are whole, and the next save leaves no torn piece behind.
void TestBenchFolder::killedSaveLeavesWholeRecords() {
    QTemporaryDir dir;
    const QString archive = dir.filePath("msrs.dat");
    const QByteArray earlier = records("4711", 1, 3);
    writeFile(archive, earlier);

    QProcess saver;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kSaverDirVariable, dir.path());
    saver.setProcessEnvironment(env);
    saver.start(QCoreApplication::applicationFilePath());
    QVERIFY2(saver.waitForReadyRead(20000) && saver.readLine() == "saving\n",
             "the saver to fill its table");
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(archive).size() > earlier.size() + (1 << 20),
                              "the save to be under way", 20000);
    saver.kill();
    QVERIFY(saver.waitForFinished());
    QVERIFY2(!saver.readAllStandardOutput().contains("saved"), "the save ended before the kill");

    const QByteArray data = readFile(archive);
    QVERIFY(data.startsWith(earlier));
    const qint64 whole = (data.size() - earlier.size()) / MeasuresSize;
    QVERIFY(whole < kSaverRows);
    for (qint64 k = 0; k < whole; ++k) {
        const measures m = decodeMeasures(data.constData() + earlier.size() + k * MeasuresSize);
        if (m.serial != QStringLiteral("new") || m.value1 != QString::number(k + 1)) {
            QFAIL(qPrintable(QStringLiteral("record %1 is not the row it should be").arg(k)));
        }
    }
    qInfo("killed after %lld of %d records, %lld bytes of a torn one", whole, kSaverRows,
          data.size() % MeasuresSize);

    // The old test still loads; the next save starts right after the last whole record.
    MeterTable table;
    QCOMPARE(LoadOldTest(archive, QStringLiteral("4711"), table).matches, 3);
    table.ClearStringGrid();
    table.setCell(1, 0, QStringLiteral("after"));
    const ArchiveSaveResult saved = saveLocalOnly(
        archive, table, [](int) { return PanelTemps{}; }, 1);
    QCOMPARE(saved.logLine, QString());
    const QByteArray after = readFile(archive);
    QCOMPARE(after.size(), earlier.size() + (whole + 1) * MeasuresSize);
    QCOMPARE(after.left(data.size() - data.size() % MeasuresSize),
             data.left(data.size() - data.size() % MeasuresSize));
    QCOMPARE(decodeMeasures(after.constData() + after.size() - MeasuresSize).serial,
             QStringLiteral("after"));
}

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kSaverDirVariable)) {
        return runSaver(qEnvironmentVariable(kSaverDirVariable));
    }
    TestBenchFolder test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_BenchFolder.moc"
