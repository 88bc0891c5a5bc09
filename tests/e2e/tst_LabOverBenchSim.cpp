// A laboratory: benches over bench-sim writing to one private PostgreSQL server. The operator
// asked at start, a run saved beside msrs.dat into results.db and on to the server, the status
// bar's state, and the laboratory's results in the browser with a second person's sign-off.

#include "AppEnvironment.h"
#include "Archive.h"
#include "BenchResults.h"
#include "BenchSimProcess.h"
#include "BenchWindow.h"
#include "LinkTimer.h"
#include "MeterTable.h"
#include "PrivatePostgres.h"
#include "ResultFixtures.h"
#include "ResultLinesModel.h"
#include "ResultQuery.h"
#include "ResultStore.h"
#include "ResultsBrowser.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "BenchLinks.h"
#include "ui_TForm1.h"

#include <QAction>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <memory>

class TestLabOverBenchSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        m_pg = std::make_unique<PrivatePostgres>();
        QVERIFY2(m_pg->ok(), qPrintable(m_pg->error()));
        m_pg->createDatabase(QStringLiteral("lab"));
    }
    void benchRunReachesTheLaboratory();
    void silentLaboratoryLeavesTheBrowserFree();
    void silentLaboratoryLeavesTheStartFree();
    void heatbenchKilledWhileSending();

private:
    std::unique_ptr<PrivatePostgres> m_pg;
};

void TestLabOverBenchSim::benchRunReachesTheLaboratory() {
    // Another bench of the laboratory has sent its results already.
    QTemporaryDir otherBench;
    {
        ResultStore other(ResultsDbPath(otherBench.path()), QStringLiteral("Bench West"));
        other.addOperator(QStringLiteral("georgiev"), QStringLiteral("G. Georgiev"), QStringLiteral("georgiev"));
        for (int i = 0; i < 5; ++i) {
            other.save(sampleResult(QStringLiteral("W%1").arg(i), QStringLiteral("georgiev")));
        }
    }
    {
        LabLink link(ResultsDbPath(otherBench.path()), m_pg->server(QStringLiteral("lab")));
        QSignalSpy drained(&link, &LabLink::drained);
        QVERIFY2(drained.wait(20000), "the other bench's outbox to drain");
    }

    BenchSimProcess sim({"--delay", "10", "--frequency", "100", "--meter",
                         "address=1,serial=12345601,version=0x07,energy=1520.4,wh-per-pulse=1000", "--meter",
                         "address=2,serial=12345602,version=0x07,energy=873,wh-per-pulse=1000"});
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    const QString ini = dir.filePath("heatbench.ini");
    writeFile(ini, benchIni(sim.mbusPath, sim.generatorPath) +
                       "[Verdict]\nPerPulse.07=1\nTolerance.07=40\n"
                       "[Database]\nBench=Bench East\nUrl=" + m_pg->url(QStringLiteral("lab")).toUtf8() + "\n"
                       "[Equipment]\nItem1=GEN-7|pulse generator|2027-06-30\n");
    writeFile(dir.filePath("msrs.dat"), {});
    AppEnvironment env{dir.path(), ini, &dialogs, nullptr, {}};
    env.labRetryMs = 100;
    TForm1 form(env);
    form.layoutDialog();

    // The operator: the laboratory's list comes from the server.
    dialogs.nameAnswers << QStringLiteral("ivanov");
    form.askOperator();
    QTRY_VERIFY2_WITH_TIMEOUT(!dialogs.nameQuestions.isEmpty(), "the operator question after the laboratory's list", 20000);
    QVERIFY2(dialogs.nameItems.contains(QStringLiteral("georgiev")), qPrintable(dialogs.nameItems.join(',')));
    QVERIFY2(form.windowTitle().endsWith(QStringLiteral("\u2014 ivanov")), qPrintable(form.windowTitle()));
    form.show();
    QTRY_COMPARE_WITH_TIMEOUT(form.labStatus()->text(), QStringLiteral("Lab database: connected"), 20000);

    MeterTable& table = form.meterTable();
    table.setGridRowCount(3);
    for (int i = 0; i < 2; ++i) {
        table.setCell(i + 1, 0, QStringLiteral("1234560%1").arg(i + 1));
        table.setCell(i + 1, 1, QString::number(i + 1));
    }
    form.ui().Butt_start->click();
    QTRY_VERIFY2_WITH_TIMEOUT(form.readCycle().rowFinished(1) && form.readCycle().rowFinished(2) && !form.links().answerTimer().isActive(),
                              "the run finishing both meters", 30000);
    form.ui().Butt_start->click(); // STOP
    form.ui().Button_saveDB->click();
    form.ui().Button_saveDB->click(); // saved twice: msrs.dat twice, the database once
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    QCOMPARE(QFileInfo(dir.filePath("msrs.dat")).size(), qint64(4 * MeasuresSize)); // 2 rows, twice

    ResultStore& store = *form.benchResults()->store();
    QCOMPARE(countRows(store.db(), QStringLiteral("SELECT COUNT(*) FROM tests WHERE operator = 'ivanov'")), 2);
    QCOMPARE(countRows(store.db(), QStringLiteral("SELECT COUNT(*) FROM readings WHERE telegram_hex LIKE '68 %' "
                                                  "AND pulses IS NOT NULL AND energy > 0 AND delta_t IS NOT NULL")), 8);
    // The count's age is known once the generator has answered, at the latest by the second pass.
    QCOMPARE(countRows(store.db(), QStringLiteral("SELECT COUNT(*) FROM readings WHERE pass_index > 1 AND pulse_age_ms >= 0")), 6);
    QCOMPARE(countRows(store.db(), QStringLiteral("SELECT COUNT(*) FROM test_equipment te JOIN equipment e "
                                                  "ON e.id = te.equipment_id WHERE e.identity = 'GEN-7'")), 2);
    QCOMPARE(countRows(store.db(), QStringLiteral("SELECT COUNT(*) FROM verdicts WHERE verdict = 'PASS'")), 2);
    QTRY_COMPARE_WITH_TIMEOUT(form.labStatus()->text(), QStringLiteral("Lab database: connected"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_pg->sql(QStringLiteral("lab"), QStringLiteral("SELECT COUNT(*) FROM tests")).toInt(), 7, 20000);

    // The laboratory's results in the browser: both benches, filtered by bench and operator.
    form.resultsAction()->trigger();
    ResultsBrowser* browser = form.resultsBrowser();
    QVERIFY(browser);
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    QCOMPARE(browser->model()->page().total, 2); // this bench's own database first
    auto answered = [browser] { return !browser->waitingForLaboratory(); };
    browser->setSource(ResultsBrowser::Source::Laboratory);
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), "the laboratory's first page", 20000);
    QCOMPARE(browser->model()->page().total, 7);
    auto* benchBox = browser->findChild<QComboBox*>(QStringLiteral("Bench"));
    benchBox->setCurrentIndex(benchBox->findText(QStringLiteral("Bench West")));
    browser->applyFilter();
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), "the laboratory's page for Bench West", 20000);
    QCOMPARE(browser->model()->page().total, 5);
    benchBox->setCurrentIndex(0);
    auto* operatorBox = browser->findChild<QComboBox*>(QStringLiteral("Operator"));
    operatorBox->setCurrentIndex(operatorBox->findText(QStringLiteral("ivanov")));
    browser->applyFilter();
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), "the laboratory's page for ivanov", 20000);
    QCOMPARE(browser->model()->page().total, 2);
    QCOMPARE(browser->model()->line(0)->benchName, QStringLiteral("Bench East"));

    // "Checked by": not by the one who tested, then by a second person.
    auto* view = browser->findChild<QTableView*>(QStringLiteral("ResultsView"));
    view->selectionModel()->setCurrentIndex(browser->model()->index(0, 0), QItemSelectionModel::SelectCurrent);
    const QString testId = browser->model()->line(0)->testId;
    dialogs.nameAnswers << QStringLiteral("ivanov") << QStringLiteral("georgiev");
    auto* checkedBy = browser->findChild<QPushButton*>(QStringLiteral("CheckedBy"));
    browser->signOff();
    QTRY_VERIFY2_WITH_TIMEOUT(!dialogs.informations.isEmpty(), "the sign-off's question and its refusal", 20000);
    QVERIFY2(dialogs.informations.value(0).contains(QStringLiteral("second person")), qPrintable(dialogs.informations.join('\n')));
    QVERIFY(checkedBy->isEnabled());
    browser->signOff();
    QTRY_COMPARE_WITH_TIMEOUT(m_pg->sql(QStringLiteral("lab"), QStringLiteral("SELECT checked_by FROM result_index WHERE test_id = '%1'")
                                                                   .arg(testId)).toString(),
                              QStringLiteral("georgiev"), 20000);
    browser->applyFilter();
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), "the laboratory's page after the sign-off", 20000);
    QCOMPARE(browser->model()->line(0)->checkedBy, QStringLiteral("georgiev"));
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
}

// A server that takes the connection and never answers: the browser goes on while the question
// waits, then names the failure and shows this bench's results.
void TestLabOverBenchSim::silentLaboratoryLeavesTheBrowserFree() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    {
        ResultStore own(ResultsDbPath(dir.path()), QStringLiteral("Bench S"));
        own.save(sampleResult(QStringLiteral("S1")));
    }
    ResultsSettings settings;
    settings.server.url = QStringLiteral("postgresql://bench@127.0.0.1:%1/lab?connect_timeout=2").arg(silent.serverPort());
    BenchResults results(dir.path(), settings);
    ScriptedDialogs dialogs;
    ResultsBrowser browser(results, dialogs);
    browser.setSource(ResultsBrowser::Source::Laboratory);
    QVERIFY(browser.waitingForLaboratory());
    QCOMPARE(browser.source(), ResultsBrowser::Source::Laboratory);
    auto* summary = browser.findChild<QLabel*>(QStringLiteral("Summary"));
    QVERIFY2(summary->text().startsWith(QStringLiteral("Asking the laboratory")), qPrintable(summary->text()));
    QTRY_VERIFY2_WITH_TIMEOUT(!dialogs.criticals.isEmpty(), "the failed connection named in the error box", 20000);
    QVERIFY2(dialogs.criticals.first().contains(QStringLiteral("timeout")), qPrintable(dialogs.criticals.first()));
    QCOMPARE(browser.source(), ResultsBrowser::Source::Bench);
    QCOMPARE(browser.model()->page().total, 1);

    // The sign-off's names: the button waits for the silent server, the window does not.
    auto* view = browser.findChild<QTableView*>(QStringLiteral("ResultsView"));
    view->selectionModel()->setCurrentIndex(browser.model()->index(0, 0), QItemSelectionModel::SelectCurrent);
    auto* checkedBy = browser.findChild<QPushButton*>(QStringLiteral("CheckedBy"));
    dialogs.nameAnswers << QStringLiteral("petrova");
    browser.signOff();
    QVERIFY(!checkedBy->isEnabled());
    QTRY_VERIFY2_WITH_TIMEOUT(checkedBy->isEnabled(), "the sign-off's question with the bench's own names", 20000);
    QCOMPARE(browser.model()->line(0)->checkedBy, QStringLiteral("petrova"));
}

// The operator is asked at start; a laboratory that does not answer holds nothing up: the
// question comes once its connection fails, with the bench's own list.
void TestLabOverBenchSim::silentLaboratoryLeavesTheStartFree() {
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    {
        ResultStore own(ResultsDbPath(dir.path()), QStringLiteral("Bench S"));
        own.addOperator(QStringLiteral("petrova"), QString(), QStringLiteral("petrova"));
    }
    const QString ini = dir.filePath("heatbench.ini");
    writeFile(ini, QStringLiteral("[Database]\nUrl=postgresql://bench@127.0.0.1:%1/lab\n").arg(silent.serverPort()).toUtf8());
    ScriptedDialogs dialogs;
    AppEnvironment env{dir.path(), ini, &dialogs, nullptr, {}};
    TForm1 form(env);
    dialogs.nameAnswers << QStringLiteral("petrova");
    form.askOperator();
    QVERIFY2(dialogs.nameQuestions.isEmpty(), "the question waits for the laboratory, not the window");
    QTRY_VERIFY2_WITH_TIMEOUT(!dialogs.nameQuestions.isEmpty(), "the operator question once the silent laboratory failed", 20000);
    QCOMPARE(dialogs.nameItems, QStringList{QStringLiteral("petrova")});
    QVERIFY2(form.windowTitle().endsWith(QStringLiteral("\u2014 petrova")), qPrintable(form.windowTitle()));
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
}

// heatbench itself, killed -9 while its sender drains a long outbox, and started again: the
// server ends with every result once.
void TestLabOverBenchSim::heatbenchKilledWhileSending() {
    m_pg->createDatabase(QStringLiteral("killed"));
    QTemporaryDir bench;
    const QString db = ResultsDbPath(bench.path());
    QProcess save;
    save.start(QStringLiteral(RESULTS_DRIVER), {QStringLiteral("save"), db, QStringLiteral("2000"), QStringLiteral("Bench K")});
    QVERIFY2(save.waitForFinished(120000) && save.exitCode() == 0, save.readAllStandardError().constData());
    writeFile(bench.filePath("heatbench.ini"),
              "[Database]\nUrl=" + m_pg->url(QStringLiteral("killed")).toUtf8() + "\n");
    auto serverTests = [&] {
        return m_pg->sql(QStringLiteral("killed"), QStringLiteral("SELECT COUNT(*) FROM tests")).toInt();
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (int run = 0; run < 2; ++run) {
        QProcess heatbench;
        heatbench.setProcessEnvironment(env);
        heatbench.start(QStringLiteral(HEATBENCH_PATH), {QStringLiteral("--bench"), bench.path()});
        QVERIFY(heatbench.waitForStarted());
        if (run == 0) {
            QTRY_VERIFY2_WITH_TIMEOUT(serverTests() > 100, "heatbench to be sending", 60000);
            ::kill(static_cast<pid_t>(heatbench.processId()), SIGKILL);
            QVERIFY(heatbench.waitForFinished());
            QVERIFY2(serverTests() < 2000, "heatbench killed before the end of its outbox");
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(serverTests(), 2000, 120000);
            heatbench.kill();
            heatbench.waitForFinished();
        }
    }
    QCOMPARE(m_pg->sql(QStringLiteral("killed"), QStringLiteral("SELECT COUNT(DISTINCT serial) FROM tests")).toInt(), 2000);
    QCOMPARE(m_pg->sql(QStringLiteral("killed"), QStringLiteral("SELECT COUNT(*) FROM readings")).toInt(), 8000);
}

QTEST_MAIN(TestLabOverBenchSim)
#include "tst_LabOverBenchSim.moc"
