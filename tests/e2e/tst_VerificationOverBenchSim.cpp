// Verification end to end: three simulated calculators of a type with Δθmin 3 K whose registers
// follow the generator's volume pulses with errors of +0.3 %, -1.2 % and +4 % go through one run
// at test point FIRST (43/40 °C, MPE 1.5 %). The window, its results CSV, its certificate and
// meter-verify over the saved archive must all say PASS, PASS, FAIL.

#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "AppEnvironment.h"
#include "BenchSimProcess.h"
#include "BenchWindow.h"
#include "ChartArea.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "Verification.h"
#include "BenchResults.h"
#include "ResultStore.h"
#include <QSqlQuery>

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QProcess>
#include <QPushButton>
#include <QScatterSeries>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const double kErrors[] = {0.3, -1.2, 4.0};
const char* const kVerdicts[] = {"PASS", "PASS", "FAIL"};

const QByteArray kTypes = "[07]\nName=Calculator DN20\nClass=2\nDtMin=3\nDtMax=70\n"
                          "PulseValue=250\nFlowSensorAt=return\n"
                          "[TestPoints]\nFIRST.Inlet=43\nFIRST.Outlet=40\nFIRST.U=0.1\n";

QString run(const QString& program, const QStringList& args, int* exitCode) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return program + " did not finish within 60 s";
    *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace

class TestVerificationOverBenchSim : public QObject {
    Q_OBJECT
private slots:
    void threeMetersComeOutAsTheirErrorsSay();
};

void TestVerificationOverBenchSim::threeMetersComeOutAsTheirErrorsSay() {
    // The bench records the generator's count as its last poll (every ~105 ms) saw it, so a
    // pass's count lags the meter's own reading by up to one poll. Over the test interval (two
    // sweeps of the table) that lag must stay below the -1.2 % meter's margin of 0.3 % to the
    // MPE: 105 ms / 0.3 % is 35 s, so each meter answers after 7.5 s (two sweeps: 45 s).
    QStringList options{"--frequency", "100"};
    for (int i = 0; i < 3; ++i) {
        options << "--meter"
                << QStringLiteral("address=%1,serial=1234560%1,version=0x07,manufacturer=HBS,"
                                  "energy=1000,tf=43,tr=40,litres-per-pulse=250,error=%2,"
                                  "delay=7500")
                       .arg(i + 1)
                       .arg(kErrors[i]);
    }
    BenchSimProcess sim(options);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");

    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    const QString ini = dir.filePath("heatbench.ini");
    writeFile(ini, benchIni(sim.mbusPath, sim.generatorPath, 38400, 8000, 100) +
                       "[Certificate]\nLaboratory=Heat Lab Sofia\n"
                       "Address=1 Bench Street, 1000 Sofia\nBench=HB-01\n"
                       "Generator=PG-100\nGeneratorSerial=G123\nGeneratorDue=2999-01-01\n"
                       "Simulators=TS-2\nSimulatorsSerial=T77\nSimulatorsDue=2999-01-01\n"
                       "PerformedBy=I. Petrov\nCheckedBy=M. Ivanova\n");
    writeFile(typeCataloguePath(dir.path()), kTypes);
    writeFile(dir.filePath("msrs.dat"), {});
    const AppEnvironment env{dir.path(), ini, &dialogs, nullptr, {}};
    TForm1 form(env);
    form.layoutDialog();
    form.show();
    MeterTable& table = form.meterTable();
    table.setGridRowCount(4);
    for (int i = 0; i < 3; ++i) {
        table.setCell(i + 1, 0, QStringLiteral("1234560%1").arg(i + 1));
        table.setCell(i + 1, 1, QString::number(i + 1));
        table.setCell(i + 1, 2, QStringLiteral("07"));
    }
    // Before START every row says what its test point needs.
    const TypeCatalogue& types = form.meterTypes();
    QCOMPARE(int(types.types.size()), 1);
    const qint64 needed = pulsesNeeded(types.types[0], types, 1);
    QTRY_COMPARE(table.headerData(0, Qt::Vertical).toString(),
                 QStringLiteral("1  %1 pulses needed").arg(needed));

    form.ui().Butt_start->click();
    auto finished = [&] {
        for (int row = 1; row <= 3; ++row)
            if (!form.readCycle().rowFinished(row))
                return false;
        return true;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(finished(), "the run finishing all three meters", 150000);
    form.ui().Butt_start->click(); // STOP

    // The window: a verdict per row beside its number, with the figures.
    QTRY_COMPARE(int(form.rowVerdicts().size()), 3);
    QTRY_VERIFY(form.rowVerdicts()[2].result.has_value());
    for (int i = 0; i < 3; ++i) {
        const RowVerification& v = form.rowVerdicts()[i];
        QVERIFY2(v.result, qPrintable(rowVerdictDetails(v)));
        const VerificationResult& r = *v.result;
        qInfo("%s", qPrintable(rowVerdictDetails(v)));
        QCOMPARE(verdictText(r.verdict), QString::fromLatin1(kVerdicts[i]));
        QVERIFY2(std::abs(r.error - kErrors[i]) < 0.3, qPrintable(rowVerdictDetails(v)));
        QVERIFY(r.pulses >= needed);
        QCOMPARE(r.mpe, 1.5);
        QVERIFY2(table.headerData(i, Qt::Vertical).toString().startsWith(
                     QStringLiteral("%1  %2 ").arg(i + 1).arg(kVerdicts[i])),
                 qPrintable(table.headerData(i, Qt::Vertical).toString()));
    }
    // The chart: two points inside the band, one outside, in their series.
    ChartArea& chart = *form.ui().Chart1;
    int passes = 0, fails = 0;
    for (QAbstractSeries* s : chart.verdictView()->chart()->series()) {
        if (auto* dots = qobject_cast<QScatterSeries*>(s)) {
            if (dots->name() == "PASS")
                passes = dots->count();
            if (dots->name() == "FAIL")
                fails = dots->count();
        }
    }
    QCOMPARE(passes, 2);
    QCOMPARE(fails, 1);

    // The results CSV.
    const QString csv = dir.filePath("results.csv");
    dialogs.saveAnswers << csv;
    form.ui().ExportResults1->trigger();
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    const QList<QByteArray> lines = readFile(csv).split('\n');
    QVERIFY(lines[0].contains("Verdict") && lines[0].contains("MPE, %"));
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(lines[i + 1].contains(QByteArray(",") + kVerdicts[i] + ","), lines[i + 1].constData());
        QVERIFY2(lines[i + 1].contains(",FIRST,1.500,"), lines[i + 1].constData());
    }

    // The certificate: a page per meter, read back as text.
    const QString pdf = dir.filePath("certificates.pdf");
    dialogs.saveAnswers << pdf;
    form.ui().Certificate1->trigger();
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    int code = -1;
    const QString text = run("pdftotext", {"-layout", pdf, "-"}, &code);
    QCOMPARE(code, 0);
    // A copy for the documentation's picture of a certificate, when asked for.
    if (const QString keep = qEnvironmentVariable("HEATBENCH_KEEP_CERTIFICATE"); !keep.isEmpty())
        QFile::copy(pdf, keep);
    const QStringList pages = text.split(u'\f', Qt::SkipEmptyParts);
    QVERIFY2(pages.size() >= 3, qPrintable(text));
    for (int i = 0; i < 3; ++i) {
        const QString& page = pages[i];
        QVERIFY2(page.contains(QStringLiteral("1234560%1").arg(i + 1)), qPrintable(page));
        QVERIFY2(page.contains(QStringLiteral("Verdict: %1").arg(kVerdicts[i])), qPrintable(page));
        QVERIFY2(page.contains("HBS"), qPrintable(page)); // the manufacturer from the telegram
        const VerificationResult& r = *form.rowVerdicts()[i].result;
        QVERIFY2(page.contains(QString::number(r.trueEnergy, 'f', 3)), qPrintable(page));
        QVERIFY2(page.contains(QString::number(r.indicatedEnergy, 'f', 3)), qPrintable(page));
    }

    // meter-verify over the archive that "Save local only" wrote.
    form.ui().Button_saveDB->click();
    const QString out = run(QStringLiteral(METER_VERIFY_PATH),
                            {"evaluate", "--types", typeCataloguePath(dir.path()),
                             dir.filePath("msrs.dat"), "--csv"},
                            &code);
    QCOMPARE(code, 1); // one meter failed
    const QStringList rows = out.split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 4);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(rows[i + 1].startsWith(QStringLiteral("1234560%1,07,FIRST,").arg(i + 1)),
                 qPrintable(out));
        QVERIFY2(rows[i + 1].contains(QStringLiteral(",%1,").arg(kVerdicts[i])), qPrintable(out));
        const VerificationResult& r = *form.rowVerdicts()[i].result;
        QVERIFY2(rows[i + 1].contains(QString::number(r.error, 'f', 3)), qPrintable(out));
    }

    // The same save stored each result with the figures behind its verdict in results.db.
    ResultStore& store = *form.benchResults()->store();
    for (int i = 0; i < 3; ++i) {
        const VerificationResult& r = *form.rowVerdicts()[i].result;
        QSqlQuery q(store.db());
        q.prepare(QStringLiteral("SELECT v.verdict, v.k, v.true_energy, v.indicated_energy, v.mpe, v.error, v.rule, "
                                 "m.manufacturer FROM verdicts v JOIN tests t ON t.id = v.test_id "
                                 "JOIN meters m ON m.id = t.meter_id WHERE t.serial = ?"));
        q.addBindValue(r.serial);
        QVERIFY2(q.exec() && q.next(), qPrintable(r.serial));
        QCOMPARE(q.value(0).toString(), QString::fromLatin1(kVerdicts[i]));
        QCOMPARE(q.value(1).toDouble(), r.k);
        QCOMPARE(q.value(2).toDouble(), r.trueEnergy);
        QCOMPARE(q.value(3).toDouble(), r.indicatedEnergy);
        QCOMPARE(q.value(4).toDouble(), r.mpe);
        QCOMPARE(q.value(5).toDouble(), r.error);
        QCOMPARE(q.value(6).toString(), r.ruleText);
        QCOMPARE(q.value(7).toString(), QStringLiteral("HBS"));
    }
}

QTEST_MAIN(TestVerificationOverBenchSim)
#include "tst_VerificationOverBenchSim.moc"
