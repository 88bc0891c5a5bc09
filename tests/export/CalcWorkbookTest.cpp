// The live backend against a real headless LibreOffice. The backend starts its own office with
// a private profile and a pipe named after this process, so parallel runs and other offices on
// the machine are left alone; each office it started is ended when the test ends. The cells are
// read back over UNO from the open document, never from the file.

#include "CalcWorkbook.h"

#include "MeterTableFixture.h"
#include "NumericCases.h"
#include "PrivateOffice.h"
#include "WorkbookExport.h"
#include "XlsxFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/sheet/XSheetAnnotationAnchor.hpp>
#include <com/sun/star/sheet/XSheetAnnotations.hpp>
#include <com/sun/star/sheet/XSheetAnnotationsSupplier.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableRows.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/util/CellProtection.hpp>
#include <com/sun/star/util/XProtectable.hpp>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace office_test;

namespace {

QByteArray fileHash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// A listening socket where the office's pipe would be, which never answers: the kernel
// completes the connection, and every request waits for a reply that does not come.
class HungPipe {
public:
    explicit HungPipe(const QString& pipe) {
        if (pipe.isEmpty())
            return;
        const QByteArray path =
            QStringLiteral("/tmp/OSL_PIPE_%1_%2").arg(::getuid()).arg(pipe).toUtf8();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::unlink(path.constData());
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_fd, 4) == 0)
            m_path = path;
    }
    ~HungPipe() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.isEmpty())
            ::unlink(m_path.constData());
    }

private:
    int m_fd = -1;
    QByteArray m_path;
};

// The note on a cell of the active sheet, or empty.
QString noteAt(const Reference<css::frame::XModel>& doc, const QString& ref) {
    Reference<css::sheet::XSheetAnnotationAnchor> anchor(OfficeProbe::cellAt(doc, ref),
                                                          UNO_QUERY_THROW);
    return fromOU(
        Reference<css::text::XTextRange>(anchor->getAnnotation(), UNO_QUERY_THROW)->getString());
}

void addNote(const Reference<css::frame::XModel>& doc, const QString& ref, const QString& text) {
    Reference<css::sheet::XSpreadsheetView> view(doc->getCurrentController(), UNO_QUERY_THROW);
    const css::table::CellAddress at(0, ref[0].unicode() - 'A', ref.mid(1).toInt() - 1);
    Reference<css::sheet::XSheetAnnotationsSupplier>(view->getActiveSheet(), UNO_QUERY_THROW)
        ->getAnnotations()
        ->insertNew(at, toOU(text));
}

} // namespace

Q_DECLARE_METATYPE(WorkbookLayout)

class CalcWorkbookTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::set<qint64> m_offices; // every office a backend of this test started
    std::unique_ptr<CalcApplication> m_calc;
    std::unique_ptr<OfficeProbe> m_probe;
    int m_copies = 0;

    OfficeOptions options(const QString& role) {
        OfficeOptions o;
        o.pipe = QStringLiteral("heatbench-test-%1-%2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(role);
        // The office itself, not its launcher script: the process id is then the office's.
        o.program = QStringLiteral(HEATBENCH_LO_PROGRAM_DIR "/soffice.bin");
        o.extraArguments = {"-env:UserInstallation=" +
                            QUrl::fromLocalFile(m_dir.filePath("profile-" + role)).toString()};
        o.headless = true;
        return o;
    }

    void remember(const CalcApplication& app) {
        if (app.startedOfficePid() > 0)
            m_offices.insert(app.startedOfficePid());
    }

    // A fresh copy of the demo report: rows 9 apart, results of meter 1 in J7:O9. The name
    // needs escaping in a file URL, as real report names often do.
    QString report() {
        const QString path = m_dir.filePath(QStringLiteral("Prüfbericht %1 #1.xlsx").arg(++m_copies));
        QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", path);
        return path;
    }

    // Exports with the shared office; the error text, or empty.
    QString exportPass(MeterTableFixture& table, int pass, WorkbookApplication* app = nullptr) {
        WorkbookApplication& excel = app ? *app : *m_calc;
        try {
            WorkbookExport(excel, table.source()).exportAll(pass);
        } catch (const WorkbookError& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFileInfo(HEATBENCH_LO_PROGRAM_DIR "/soffice.bin").isExecutable(),
                 "LibreOffice (libreoffice-calc) is needed");
        for (const char* role : {"shared", "restart"})
            QVERIFY2(makeOfficeProfile(options(role).extraArguments.front().mid(22)),
                     "soffice.bin making a private profile");
        m_calc = std::make_unique<CalcApplication>(options("shared"));
        m_calc->setDecimalSeparator('.');
        try {
            m_calc->connect();
        } catch (const WorkbookError& e) {
            remember(*m_calc);
            QFAIL(e.what());
        }
        remember(*m_calc);
        QVERIFY2(m_calc->startedOfficePid() > 0, "no office listened, so one was started");
        m_probe = std::make_unique<OfficeProbe>(options("shared").pipe);
    }

    void cleanupTestCase() {
        m_probe.reset();
        m_calc.reset();
        for (qint64 pid : m_offices)
            endOffice(pid);
    }

    // Three passes into the one open document, which is never saved.
    void passesFillTheOpenDocument() {
        MeterTableFixture table;
        table.path = report();
        table.overrides = {{{1, 12}, "1234.5"}, {{1, 6}, "1000.25"}, {{2, 2}, "04"}};
        table.layout = {"B4", "C5", "L7", "9", "T1", "04"};
        const QByteArray before = fileHash(table.path);
        const QDateTime modifiedBefore = QFileInfo(table.path).lastModified();
        for (int pass = 1; pass <= 3; ++pass)
            QCOMPARE(exportPass(table, pass), QString());

        QCOMPARE(m_probe->documentsOf(table.path).size(), std::size_t(1));
        auto doc = m_probe->document(table.path);
        for (int pass = 1; pass <= 3; ++pass) {
            const QString r = QString::number(6 + pass);
            QCOMPARE(OfficeProbe::cell(doc, "J" + r).text, QString("in1"));
            QCOMPARE(OfficeProbe::cell(doc, "K" + r).text, QString("out1"));
            QCOMPARE(OfficeProbe::cell(doc, "L" + r).text, QString("14:1"));
            QCOMPARE(OfficeProbe::cell(doc, "M" + r).text, QString("15:1"));
            const CellSeen second = OfficeProbe::cell(doc, "N" + r);
            const CellSeen final = OfficeProbe::cell(doc, "O" + r);
            QVERIFY2(second.number && final.number, qPrintable("numbers in row " + r));
            QCOMPARE(final.value - second.value, 234.25);
            QCOMPARE(OfficeProbe::cell(doc, "J" + QString::number(15 + pass)).text, QString("in2"));
        }
        QCOMPARE(OfficeProbe::cell(doc, "B4").text, QString("S1"));
        QCOMPARE(OfficeProbe::cell(doc, "C5").text, QString("2.5m3/h"));
        QCOMPARE(OfficeProbe::cell(doc, "C14").text, QString("1.5m3/h"));
        QVERIFY(OfficeProbe::cell(doc, "C9").number);
        const CellSeen type = OfficeProbe::cell(doc, "C16");
        QVERIFY2(!type.number && type.text == "04", "a type code keeps its leading zero");

        QVERIFY(OfficeProbe::modified(doc));
        QCOMPARE(fileHash(table.path), before);
        QCOMPARE(QFileInfo(table.path).lastModified(), modifiedBefore);
    }

    // The operator's unsaved edits in a document open before the export stay.
    void documentOpenBeforeIsUsedAsItIs() {
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        auto doc = m_probe->load(table.path);
        OfficeProbe::setText(doc, "A1", "typed by the operator");
        QCOMPARE(exportPass(table, 1), QString());
        QCOMPARE(m_probe->documentsOf(table.path).size(), std::size_t(1));
        QCOMPARE(OfficeProbe::cell(doc, "A1").text, QString("typed by the operator"));
        QCOMPARE(OfficeProbe::cell(doc, "B4").text, QString("S1"));
    }

    void closedDocumentIsOpenedAgain() {
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        QCOMPARE(exportPass(table, 1), QString());
        OfficeProbe::close(m_probe->document(table.path));
        QCOMPARE(m_probe->documentsOf(table.path).size(), std::size_t(0));
        QCOMPARE(exportPass(table, 2), QString());
        auto doc = m_probe->document(table.path);
        QVERIFY2(doc.is(), "the document was loaded again");
        QCOMPARE(OfficeProbe::cell(doc, "J8").text, QString("in1"));
        QCOMPARE(OfficeProbe::cell(doc, "J7").text, QString()); // closed unsaved
    }

    // Cells are written in blocks that reach only over empty cells: what the template holds
    // between and beside the written cells stays exactly as it was.
    void templateCellsBesideTheWrittenOnesStay() {
        MeterTableFixture table;
        table.meters = 2;
        table.path = report();
        table.layout = {"B4", "C5", "L7", "9", "T1", "T2"};
        auto doc = m_probe->load(table.path);
        // Between C5, C7 and C9, which the export writes, and below them.
        OfficeProbe::cellAt(doc, "C6")->setFormula(toOU("=2*21"));
        OfficeProbe::setText(doc, "C8", "=not a formula");
        OfficeProbe::cellAt(doc, "C11")->setValue(0.1 + 0.2);
        OfficeProbe::setText(doc, "D7", "0123");
        addNote(doc, "C12", "checked by hand");
        for (int pass = 1; pass <= 2; ++pass)
            QCOMPARE(exportPass(table, pass), QString());

        const Reference<css::table::XCell> formula = OfficeProbe::cellAt(doc, "C6");
        QCOMPARE(fromOU(formula->getFormula()), QString("=2*21"));
        QCOMPARE(formula->getValue(), 42.0);
        const Reference<css::table::XCell> text = OfficeProbe::cellAt(doc, "C8");
        QVERIFY2(text->getType() == css::table::CellContentType_TEXT, "C8 stays a text");
        QCOMPARE(OfficeProbe::cell(doc, "C8").text, QString("=not a formula"));
        QCOMPARE(OfficeProbe::cellAt(doc, "C11")->getValue(), 0.1 + 0.2);
        QCOMPARE(OfficeProbe::cell(doc, "D7").text, QString("0123"));
        QCOMPARE(noteAt(doc, "C12"), QString("checked by hand"));
        // The template's own labels between the meters.
        QCOMPARE(OfficeProbe::cell(doc, "B5").text, QString("Flow rate"));
        QCOMPARE(OfficeProbe::cell(doc, "J6").text, QString("Inlet"));
        QCOMPARE(OfficeProbe::cell(doc, "I8").text, QString("SECOND"));
        // And what the export wrote.
        QCOMPARE(OfficeProbe::cell(doc, "C5").text, QString("2.5m3/h"));
        QCOMPARE(OfficeProbe::cell(doc, "C7").text, QString("T1"));
        QVERIFY(OfficeProbe::cell(doc, "C9").number);
        QCOMPARE(OfficeProbe::cell(doc, "C14").text, QString("1.5m3/h"));
        QCOMPARE(OfficeProbe::cell(doc, "J7").text, QString("in1"));
        QCOMPARE(OfficeProbe::cell(doc, "K8").text, QString("out1"));
        QCOMPARE(OfficeProbe::cell(doc, "J17").text, QString("in2"));
        QCOMPARE(OfficeProbe::cell(doc, "B13").text, QString("S2"));
    }

    // The report is kept from one export to the next only while it is what it was: another
    // active sheet is written into, and a report saved under another name is not the report
    // any more, which is then loaded again.
    void reportChangedBetweenExports() {
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        QCOMPARE(exportPass(table, 1), QString());
        auto doc = m_probe->document(table.path);
        Reference<css::sheet::XSpreadsheetView> view(doc->getCurrentController(), UNO_QUERY_THROW);
        Reference<css::sheet::XSpreadsheet> notes(
            Reference<css::sheet::XSpreadsheetDocument>(doc, UNO_QUERY_THROW)
                ->getSheets()
                ->getByName(toOU("Notes")),
            UNO_QUERY_THROW);
        view->setActiveSheet(notes);
        QCOMPARE(exportPass(table, 2), QString());
        QCOMPARE(OfficeProbe::cell(doc, "J8").text, QString("in1"));
        QCOMPARE(OfficeProbe::cell(doc, "J7").text, QString());

        const QString other = m_dir.filePath("saved elsewhere.ods");
        css::uno::Sequence<css::beans::PropertyValue> filter(1);
        filter.getArray()[0].Name = OUString("FilterName");
        filter.getArray()[0].Value <<= OUString("calc8");
        Reference<css::frame::XStorable>(doc, UNO_QUERY_THROW)
            ->storeAsURL(toOU(QUrl::fromLocalFile(other).toString()), filter);
        QCOMPARE(exportPass(table, 3), QString());
        QCOMPARE(OfficeProbe::cell(doc, "J9").text, QString());
        auto reloaded = m_probe->document(table.path);
        QVERIFY2(reloaded.is(), "the report was loaded again from its file");
        QCOMPARE(OfficeProbe::cell(reloaded, "J9").text, QString("in1"));
        QCOMPARE(OfficeProbe::cell(reloaded, "J7").text, QString()); // never saved
        OfficeProbe::close(doc);
    }

    // Rows and sheets inserted or deleted between exports move what the first export wrote,
    // and another sheet may be active: the next export writes at the layout's places of the
    // active sheet all the same, and the moved cells keep the first export's values.
    void structureChangedBetweenExports_data() {
        QTest::addColumn<QString>("change");
        // Where the first export's serial number and final value are now, if they moved.
        QTest::addColumn<QString>("movedSerial");
        QTest::addColumn<QString>("movedValue");
        QTest::newRow("row inserted above") << "insert row" << "B5" << "O8";
        QTest::newRow("row deleted above") << "delete row" << "B3" << "O6";
        QTest::newRow("sheet inserted before") << "insert sheet" << "" << "";
        QTest::newRow("other sheet active") << "activate Notes" << "" << "";
    }
    void structureChangedBetweenExports() {
        QFETCH(QString, change);
        QFETCH(QString, movedSerial);
        QFETCH(QString, movedValue);
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        auto doc = m_probe->load(table.path);
        const QString sheetName = OfficeProbe::activeSheetName(doc);
        QCOMPARE(exportPass(table, 1), QString());
        Reference<css::sheet::XSpreadsheetView> view(doc->getCurrentController(), UNO_QUERY_THROW);
        Reference<css::table::XTableRows> rows =
            Reference<css::table::XColumnRowRange>(view->getActiveSheet(), UNO_QUERY_THROW)
                ->getRows();
        if (change == "insert row")
            rows->insertByIndex(0, 1);
        else if (change == "delete row")
            rows->removeByIndex(0, 1);
        const Reference<css::sheet::XSpreadsheets> sheets =
            Reference<css::sheet::XSpreadsheetDocument>(doc, UNO_QUERY_THROW)->getSheets();
        if (change == "insert sheet")
            sheets->insertNewByName(toOU("Front"), 0);
        if (change == "activate Notes")
            view->setActiveSheet(Reference<css::sheet::XSpreadsheet>(
                sheets->getByName(toOU("Notes")), UNO_QUERY_THROW));
        table.overrides = {{{1, 0}, "N1"}, {{1, 12}, "second"}};
        QCOMPARE(exportPass(table, 1), QString());

        const QString active = change == "activate Notes" ? "Notes" : sheetName;
        QCOMPARE(OfficeProbe::activeSheetName(doc), active);
        QCOMPARE(OfficeProbe::cell(doc, "B4").text, QString("N1"));
        QCOMPARE(OfficeProbe::cell(doc, "O7").text, QString("second"));
        if (!movedSerial.isEmpty()) {
            QCOMPARE(OfficeProbe::cell(doc, movedSerial).text, QString("S1"));
            QCOMPARE(OfficeProbe::cell(doc, movedValue).text, QString("12:1"));
        }
        if (change == "activate Notes") {
            const Reference<css::sheet::XSpreadsheet> first(sheets->getByName(toOU(sheetName)),
                                                            UNO_QUERY_THROW);
            const Reference<css::text::XText> b4(first->getCellByPosition(1, 3), UNO_QUERY_THROW);
            QCOMPARE(fromOU(b4->getString()), QString("S1"));
        }
        OfficeProbe::close(doc);
    }

    // A protected report whose input cells alone are unlocked: the locked empty cells between
    // them are not written, the input cells are.
    void protectedReportTakesItsInputCells() {
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        table.layout = {"B4", "C5", "L7", "9", "T1", ""};
        auto doc = m_probe->load(table.path);
        Reference<css::sheet::XSpreadsheetView> view(doc->getCurrentController(), UNO_QUERY_THROW);
        Reference<css::sheet::XSpreadsheet> sheet = view->getActiveSheet();
        css::util::CellProtection unlocked;
        unlocked.IsLocked = false;
        for (const char* range : {"B4", "C5", "C7", "C9", "J7:O7"})
            Reference<css::beans::XPropertySet>(sheet->getCellRangeByName(OUString::createFromAscii(range)),
                                                UNO_QUERY_THROW)
                ->setPropertyValue("CellProtection", css::uno::Any(unlocked));
        Reference<css::util::XProtectable>(sheet, UNO_QUERY_THROW)->protect(OUString());
        QCOMPARE(exportPass(table, 1), QString());
        QCOMPARE(OfficeProbe::cell(doc, "B4").text, QString("S1"));
        QCOMPARE(OfficeProbe::cell(doc, "C5").text, QString("2.5m3/h"));
        QCOMPARE(OfficeProbe::cell(doc, "C7").text, QString("T1"));
        QVERIFY(OfficeProbe::cell(doc, "C9").number);
        QCOMPARE(OfficeProbe::cell(doc, "J7").text, QString("in1"));
        QCOMPARE(OfficeProbe::cell(doc, "O7").text, QString("12:1"));
        OfficeProbe::close(doc);
    }

    // A second program on the same pipe attaches to the running office.
    void runningOfficeIsAttached() {
        CalcApplication other(options("shared"));
        other.connect();
        QCOMPARE(other.startedOfficePid(), 0);
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        QCOMPARE(exportPass(table, 3, &other), QString());
        QCOMPARE(OfficeProbe::cell(m_probe->document(table.path), "O9").text, QString("12:1"));
    }

    // The first write outside the sheet ends the export; the cells before it stay written.
    void positionErrorKeepsEarlierCells_data() {
        QTest::addColumn<WorkbookLayout>("layout");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<QStringList>("empty");
        QTest::newRow("l7") << WorkbookLayout{"B4", "C5", "l7", "9", "T1", ""}
                            << QStringList{"B4=S1", "C7=T1", "C5=2.5m3/h", "C9=60"}
                            << QStringList{"J7", "K7", "L7", "O7", "B13"};
        QTest::newRow("column 0") << WorkbookLayout{"B4", "B10", "B12", "9", "", ""}
                                  << QStringList{"B4=S1", "B12=14:1"}
                                  << QStringList{"C12", "D12", "E12", "B13"};
    }
    void positionErrorKeepsEarlierCells() {
        QFETCH(WorkbookLayout, layout);
        QFETCH(QStringList, written);
        QFETCH(QStringList, empty);
        MeterTableFixture table;
        table.layout = layout;
        table.path = report();
        const QString error = exportPass(table, 1);
        QVERIFY2(error.contains("lies outside the sheet"), qPrintable(error));
        auto doc = m_probe->document(table.path);
        for (const QString& w : written) {
            const QString ref = w.section('=', 0, 0);
            QCOMPARE(OfficeProbe::cell(doc, ref).text, w.section('=', 1));
        }
        for (const QString& ref : empty)
            QVERIFY2(OfficeProbe::cell(doc, ref).text.isEmpty(), qPrintable(ref + " was written"));
    }

    // The office here is Calc alone, so a document of another kind does not load at all.
    void notASpreadsheetIsAnError_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("text document")
            << "notes.fodt"
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
                          "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                          "office:version=\"1.2\" office:mimetype=\"application/"
                          "vnd.oasis.opendocument.text\"><office:body><office:text><text:p>a "
                          "text document</text:p></office:text></office:body></office:document>")
            << "LibreOffice could not load it";
        QTest::newRow("no document")
            << "garbage.xlsx" << QByteArray("PK\x03\x04 broken") << "LibreOffice could not load it";
    }
    void notASpreadsheetIsAnError() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QString path = m_dir.filePath(name);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        MeterTableFixture table;
        table.path = path;
        const QString text = exportPass(table, 1);
        QVERIFY2(text.contains(error) && text.contains(name), qPrintable(text));
    }

    // Calc turns a workbook's chart sheet into a worksheet of its own with the chart on it:
    // the active sheet is then a worksheet, and the cells go there, under the chart.
    void chartSheetActiveIsAWorksheetInCalc() {
        const QString path = m_dir.filePath("chart.xlsx");
        writeZip(path, makeWorkbook({{"Report", false, SheetXml("<sheetData/>")},
                                     {"Flow chart", true,
                                      "<chartsheet xmlns=\"http://schemas.openxmlformats.org/"
                                      "spreadsheetml/2006/main\"/>"}},
                                    1));
        MeterTableFixture table;
        table.meters = 1;
        table.path = path;
        QCOMPARE(exportPass(table, 1), QString());
        auto doc = m_probe->document(path);
        QCOMPARE(OfficeProbe::activeSheetName(doc), QString("Flow chart"));
        QCOMPARE(OfficeProbe::cell(doc, "B4").text, QString("S1"));
    }

    void missingFileIsAnError() {
        MeterTableFixture table;
        table.path = m_dir.filePath("missing.xlsx");
        const QString error = exportPass(table, 1);
        QVERIFY2(error.contains("missing.xlsx") && error.contains("does not exist"),
                 qPrintable(error));
    }

    // Each text as a spreadsheet takes it when typed: a number or the text itself.
    void numbersAndTexts() {
        const QString path = report();
        const auto& cases = numericCases();
        for (QChar separator : {QChar('.'), QChar(',')}) {
            m_calc->setDecimalSeparator(separator);
            Worksheet& sheet = m_calc->open(path).activeSheet();
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (cases[i].separator == separator)
                    sheet.setCellText(40 + i, 1, QString::fromUtf8(cases[i].text));
            m_calc->finishExport();
        }
        m_calc->setDecimalSeparator('.');
        auto doc = m_probe->document(path);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const CellSeen seen = OfficeProbe::cell(doc, "A" + QString::number(40 + i));
            const QString what = QStringLiteral("'%1' reads as %2 '%3'")
                                     .arg(QString::fromUtf8(cases[i].text),
                                          seen.number ? "number" : "text", seen.text);
            QVERIFY2(seen.number == cases[i].number.has_value(), qPrintable(what));
            if (cases[i].number)
                QVERIFY2(seen.value == *cases[i].number, qPrintable(what));
            else
                QVERIFY2(seen.text == QString::fromUtf8(cases[i].text), qPrintable(what));
        }
    }

    // Texts are cells' contents as they stand: nothing is read as a formula, an empty text
    // empties the cell, and the last of two writes to one cell wins.
    void textsAreTakenLiterally() {
        const QString path = report();
        auto doc = m_probe->load(path);
        OfficeProbe::setText(doc, "A70", "typed before");
        Worksheet& sheet = m_calc->open(path).activeSheet();
        sheet.setCellText(70, 1, QString());
        sheet.setCellText(71, 1, QStringLiteral("=1+1"));
        sheet.setCellText(72, 1, QStringLiteral("'07"));
        sheet.setCellText(73, 1, QStringLiteral("first"));
        sheet.setCellText(73, 1, QStringLiteral("12.5"));
        m_calc->finishExport();
        QCOMPARE(OfficeProbe::cell(doc, "A70").text, QString());
        QVERIFY(!OfficeProbe::cell(doc, "A70").number);
        const CellSeen formula = OfficeProbe::cell(doc, "A71");
        QVERIFY2(!formula.number && formula.text == "=1+1", qPrintable(formula.text));
        QCOMPARE(OfficeProbe::cell(doc, "A72").text, QString("'07"));
        const CellSeen last = OfficeProbe::cell(doc, "A73");
        QVERIFY(last.number && last.value == 12.5);
    }

    // The operator closed the office, or it crashed: the next export starts a new one.
    void officeGoneIsStartedAgain() {
        CalcApplication own(options("restart"));
        MeterTableFixture table;
        table.meters = 1;
        table.path = report();
        QString error = exportPass(table, 1, &own);
        remember(own);
        QCOMPARE(error, QString());
        const qint64 first = own.startedOfficePid();
        QVERIFY(first > 0);
        ::kill(pid_t(first), SIGKILL);
        QVERIFY2(QTest::qWaitFor([&] { return processGone(first); }, 10000),
                 "the killed office to end");

        error = exportPass(table, 2, &own);
        remember(own);
        QCOMPARE(error, QString());
        QVERIFY(own.startedOfficePid() > 0 && own.startedOfficePid() != first);
        OfficeProbe probe(options("restart").pipe);
        auto doc = probe.document(table.path);
        QCOMPARE(OfficeProbe::cell(doc, "J8").text, QString("in1"));
    }

    void connectFailures_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("pipe");
        QTest::addColumn<QString>("error");
        QTest::newRow("no program") << "/nonexistent/soffice"
                                    << "heatbench-none"
                                    << "the program '/nonexistent/soffice' was not found";
        QTest::newRow("never answers")
            << "/bin/true"
            << "heatbench-silent"
            << "did not answer on the pipe 'heatbench-silent' within 0.3 s";
        QTest::newRow("unsafe pipe") << "/bin/true"
                                     << "x;urp;StarOffice"
                                     << "The office pipe name 'x;urp;StarOffice' is not usable";
        // Without a display an office started here could not be seen or saved.
        QTest::newRow("may not start") << "/nonexistent/soffice"
                                       << "heatbench-nostart"
                                       << "No LibreOffice listens on the pipe 'heatbench-nostart'";
        QTest::newRow("office hangs") << "/bin/true"
                                      << "heatbench-hung"
                                      << "on the pipe 'heatbench-hung' did not answer within 0.3 s";
    }
    void connectFailures() {
        QFETCH(QString, program);
        QFETCH(QString, pipe);
        QFETCH(QString, error);
        OfficeOptions o;
        o.program = program;
        o.pipe = pipe + QString::number(QCoreApplication::applicationPid());
        if (pipe.contains(';'))
            o.pipe = pipe;
        o.connectTimeoutMs = 300;
        o.mayStart = pipe != "heatbench-nostart";
        // "office hangs": something listens on the pipe's socket and never answers.
        HungPipe hung(pipe == "heatbench-hung" ? o.pipe : QString());
        CalcApplication app(o);
        try {
            app.connect();
            QFAIL("connected");
        } catch (const WorkbookError& e) {
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.contains(QString(error).replace(pipe, o.pipe)), qPrintable(text));
        }
    }
};

QTEST_GUILESS_MAIN(CalcWorkbookTest)
#include "CalcWorkbookTest.moc"
