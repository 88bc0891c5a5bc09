#include "XlsxWorkbook.h"

#include "MeterTableFixture.h"
#include "NumericCases.h"
#include "WorkbookExport.h"
#include "XlsxFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kSheet1 =
    SheetXml("<dimension ref=\"B2:D5\"/><cols><col min=\"1\" max=\"1\" width=\"20\" "
             "customWidth=\"1\"/></cols>"
             "<sheetData>"
             "<row r=\"2\" spans=\"2:4\"><c r=\"B2\" s=\"3\" t=\"s\"><v>0</v></c><c r=\"D2\" "
             "s=\"1\"><f>B5*2</f><v>8</v></c></row>"
             "<row r=\"5\"><c r=\"B5\"><v>4</v></c></row>"
             "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"E1:F1\"/></mergeCells>");
const std::string kSheet2 =
    SheetXml("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>");

class XlsxWorkbookTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("book.xlsx");

    void write(const ZipEntries& entries) { WriteZip(path, entries); }
    void writeStandard(int activeTab = 0, const std::string& extraRels = "",
                       const ZipEntries& extraParts = {}) {
        write(MakeWorkbook({{"Report", false, kSheet1}, {"Notes", false, kSheet2}}, activeTab,
                           extraRels, extraParts));
    }
    QByteArray bytes() const {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    std::string errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const WorkbookError& e) {
            return e.what();
        }
        return "no error";
    }
};

class RecordingOpener : public DocumentOpener {
public:
    std::vector<QString> opened;
    void openDocument(const QString& path) override { opened.push_back(path); }
};

} // namespace

TEST_F(XlsxWorkbookTest, WritesInlineStringsKeepingStyleOrderAndTheRest) {
    writeStandard();
    const ZipEntries before = ReadZip(path);
    {
        auto book = XlsxWorkbook::open(path);
        Worksheet& sheet = book->activeSheet();
        sheet.setCellText(2, 3, "new between");  // C2: between two cells of a row
        sheet.setCellText(2, 2, "over shared");  // B2: keeps s="3"
        sheet.setCellText(4, 1, "new row");      // row 4 between rows 2 and 5
        sheet.setCellText(7, 5, "last row");     // appended
        sheet.setCellText(5, 1, "first of row"); // before B5
        book->save();
    }
    const ZipEntries after = ReadZip(path);
    EXPECT_THAT(DumpCells(Entry(after, "xl/worksheets/sheet1.xml")),
                ElementsAre("row2 B2 s=3 t=inlineStr 'over shared'",
                            "row2 C2 t=inlineStr 'new between'", "row2 D2 s=1 f=B5*2",
                            "row4 A4 t=inlineStr 'new row'", "row5 A5 t=inlineStr 'first of row'",
                            "row5 B5 v=4", "row7 E7 t=inlineStr 'last row'"));
    const std::string sheet = Entry(after, "xl/worksheets/sheet1.xml");
    EXPECT_THAT(sheet, HasSubstr("<dimension ref=\"A2:E7\"/>"));
    EXPECT_THAT(sheet,
                HasSubstr("<mergeCells count=\"1\"><mergeCell ref=\"E1:F1\"/></mergeCells>"));
    EXPECT_THAT(sheet, HasSubstr("<col min=\"1\" max=\"1\" width=\"20\" customWidth=\"1\"/>"));
    // Every other entry is the same, in the same order.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].first);
        EXPECT_EQ(after[i].first, before[i].first);
        if (before[i].first == "xl/workbook.xml") {
            EXPECT_THAT(after[i].second, HasSubstr("<calcPr fullCalcOnLoad=\"1\"/></workbook>"))
                << "written cells are recalculated on load";
        } else if (before[i].first != "xl/worksheets/sheet1.xml") {
            EXPECT_EQ(after[i].second, before[i].second) << "no formula was overwritten";
        }
    }
}

// A number text becomes a numeric cell (no type, the value in <v>); every other text an inline
// string, exactly as given.
TEST_F(XlsxWorkbookTest, NumberTextsBecomeNumericCells) {
    const auto& cases = NumericCases();
    for (QChar separator : {QChar('.'), QChar(',')}) {
        writeStandard();
        {
            auto book = XlsxWorkbook::open(path, separator);
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (cases[i].separator == separator)
                    book->activeSheet().setCellText(10 + i, 1, QString::fromUtf8(cases[i].text));
            book->save();
        }
        std::map<std::string, std::string> cells;
        for (const auto& line : DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml")))
            cells[line.substr(0, line.find(' ', line.find(' ') + 1))] = line;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].separator != separator)
                continue;
            const std::string ref = "row" + std::to_string(10 + i) + " A" + std::to_string(10 + i);
            const std::string& line = cells[ref];
            SCOPED_TRACE(std::string("'") + cases[i].text + "': " + line);
            if (cases[i].number) {
                ASSERT_EQ(line.rfind(ref + " v=", 0), 0u);
                EXPECT_EQ(std::stod(line.substr(ref.size() + 3)), *cases[i].number);
            } else {
                EXPECT_EQ(line, ref + " t=inlineStr '" + cases[i].text + "'");
            }
        }
    }
}

TEST_F(XlsxWorkbookTest, OverwrittenFormulaDropsCalcChainAndRecalculatesOnLoad) {
    writeStandard(
        0,
        "<Relationship Id=\"rIdC\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
        "2006/relationships/calcChain\" Target=\"calcChain.xml\"/>",
        {{"xl/calcChain.xml", "<calcChain xmlns=\"http://schemas.openxmlformats.org/"
                              "spreadsheetml/2006/main\"><c r=\"D2\" i=\"1\"/></calcChain>"}});
    auto book = XlsxWorkbook::open(path);
    book->activeSheet().setCellText(2, 4, "no formula now");
    book->save();
    const ZipEntries after = ReadZip(path);
    EXPECT_THAT(DumpCells(Entry(after, "xl/worksheets/sheet1.xml"))[1],
                "row2 D2 s=1 t=inlineStr 'no formula now'");
    EXPECT_FALSE(HasEntry(after, "xl/calcChain.xml"));
    EXPECT_THAT(Entry(after, "xl/_rels/workbook.xml.rels"), ::testing::Not(HasSubstr("calcChain")));
    EXPECT_THAT(Entry(after, "[Content_Types].xml"), ::testing::Not(HasSubstr("calcChain")));
    EXPECT_THAT(Entry(after, "xl/workbook.xml"), HasSubstr("<calcPr fullCalcOnLoad=\"1\"/>"));
}

TEST_F(XlsxWorkbookTest, TextIsEscapedForXmlAndTheWorkbookFormat) {
    writeStandard();
    const std::pair<QString, std::string> cases[] = {
        {"a<b & c>\"d'", "a<b & c>\"d'"},
        {QString::fromUtf8("Ümlaut °C ±0,5 Пулс"), "Ümlaut °C ±0,5 Пулс"},
        {"  spaced  ", "  spaced  "},
        {QString("bell") + QChar(7) + "cr\r", "bell_x0007_cr_x000D_"},
        {"_x0041_", "_x005F_x0041_"},
        {"_x00G1_", "_x00G1_"},
    };
    auto book = XlsxWorkbook::open(path);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        book->activeSheet().setCellText(10 + i, 1, cases[i].first);
    book->save();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(Entry(ReadZip(path), "xl/worksheets/sheet1.xml").c_str(),
                                pugi::parse_default | pugi::parse_ws_pcdata));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        pugi::xml_node row =
            doc.child("worksheet")
                .child("sheetData")
                .find_child_by_attribute("row", "r", std::to_string(10 + i).c_str());
        EXPECT_EQ(std::string(row.child("c").child("is").child_value("t")), cases[i].second);
    }
}

TEST_F(XlsxWorkbookTest, PositionsOutsideTheSheetFail) {
    writeStandard();
    auto book = XlsxWorkbook::open(path);
    Worksheet& sheet = book->activeSheet();
    const std::pair<std::int64_t, std::int64_t> outside[] = {
        {0, 1}, {1, 0}, {-5, 3}, {1048577, 1}, {1, 16385}, {INT64_MAX, 1}};
    for (const auto& [row, column] : outside) {
        SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
        EXPECT_THAT(errorOf([&] { sheet.setCellText(row, column, "x"); }),
                    HasSubstr("lies outside the sheet"));
    }
    sheet.setCellText(1048576, 16384, "corner");
    book->save();
    EXPECT_THAT(DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml")).back(),
                "row1048576 XFD1048576 t=inlineStr 'corner'");
}

TEST_F(XlsxWorkbookTest, ActiveTabChoosesTheSheet) {
    writeStandard(1);
    auto book = XlsxWorkbook::open(path);
    book->activeSheet().setCellText(1, 2, "on notes");
    book->save();
    const ZipEntries after = ReadZip(path);
    EXPECT_THAT(DumpCells(Entry(after, "xl/worksheets/sheet2.xml")),
                ElementsAre("row1 A1 t=s v=0", "row1 B1 t=inlineStr 'on notes'"));
    EXPECT_EQ(Entry(after, "xl/worksheets/sheet1.xml"), kSheet1);
}

TEST_F(XlsxWorkbookTest, ChartSheetActiveIsAnError) {
    write(MakeWorkbook(
        {{"Report", false, kSheet1},
         {"Flow chart", true,
          "<chartsheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>"}},
        1));
    const QByteArray before = bytes();
    auto book = XlsxWorkbook::open(path);
    EXPECT_THAT(errorOf([&] { book->activeSheet(); }),
                HasSubstr("The active sheet 'Flow chart' of the workbook '" + path.toStdString() +
                          "' is a chart sheet"));
    book->save();
    EXPECT_EQ(bytes(), before);
}

TEST_F(XlsxWorkbookTest, PrefixedRowsKeepTheirPrefixAndImplicitNumbersBecomeExplicit) {
    write(MakeWorkbook(
        {{"Report", false,
          "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
          "<x:sheetData><x:row><x:c><x:v>1</x:v></x:c></x:row><x:row><x:c/><x:c/></x:row></"
          "x:sheetData>"
          "</x:worksheet>"}},
        0));
    auto book = XlsxWorkbook::open(path);
    book->activeSheet().setCellText(2, 2, "b2");
    book->activeSheet().setCellText(3, 1, "a3");
    book->save();
    EXPECT_EQ(Entry(ReadZip(path), "xl/worksheets/sheet1.xml"),
              "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<x:sheetData><x:row r=\"1\"><x:c><x:v>1</x:v></x:c></x:row>"
              "<x:row r=\"2\"><x:c r=\"A2\"/><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t "
              "xml:space=\"preserve\">b2</x:t></x:is></x:c></x:row><x:row r=\"3\"><x:c r=\"A3\" "
              "t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\">a3</x:t></x:is></x:c></x:row>"
              "</x:sheetData></x:worksheet>");
}

TEST_F(XlsxWorkbookTest, OpenFailuresNameTheProblem) {
    QFile text(dir.filePath("notes.xlsx"));
    text.open(QIODevice::WriteOnly);
    text.write("just text, no zip");
    text.close();
    WriteZip(dir.filePath("other.xlsx"), {{"readme.txt", "a zip, not a workbook"}});
    QDir(dir.path()).mkdir("folder.xlsx");
    const std::pair<QString, std::string> cases[] = {
        {"", "Cannot open the workbook: no file name is given."},
        {dir.filePath("missing.xlsx"), "the file does not exist."},
        {dir.filePath("notes.xlsx"), "it is not an .xlsx workbook."},
        {dir.filePath("other.xlsx"), "it is not an .xlsx workbook."},
        {dir.filePath("folder.xlsx"), "it is not a file."},
    };
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_THAT(errorOf([&] { XlsxWorkbook::open(file); }), HasSubstr(why));
    }
}

TEST_F(XlsxWorkbookTest, LockFileOfAnotherProgramStopsBeforeAnyWrite) {
    for (const QString lock : {".~lock.book.xlsx#", "~$book.xlsx"}) {
        SCOPED_TRACE(lock.toStdString());
        writeStandard();
        const QByteArray before = bytes();
        QFile lockFile(dir.filePath(lock));
        ASSERT_TRUE(lockFile.open(QIODevice::WriteOnly));
        lockFile.close();
        EXPECT_THAT(
            errorOf([&] { XlsxWorkbook::open(path); }),
            HasSubstr("is open in another program (lock file '" + lock.toStdString() + "')"));
        QFile::remove(lockFile.fileName());

        // A lock taken while the export runs: the save refuses and the file stays as it was.
        auto book = XlsxWorkbook::open(path);
        book->activeSheet().setCellText(1, 1, "x");
        ASSERT_TRUE(lockFile.open(QIODevice::WriteOnly));
        lockFile.close();
        EXPECT_THAT(errorOf([&] { book->save(); }), HasSubstr("is open in another program"));
        EXPECT_EQ(bytes(), before);
        QFile::remove(lockFile.fileName());
    }
}

TEST_F(XlsxWorkbookTest, SaveReplacesTheFileAtomicallyAndKeepsItsPermissions) {
    writeStandard();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    auto book = XlsxWorkbook::open(path);
    book->activeSheet().setCellText(1, 1, "first");
    book->save();
    book->activeSheet().setCellText(1, 2, "after save");
    book->save();
    EXPECT_THAT(DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml")),
                ::testing::IsSupersetOf(
                    {"row1 A1 t=inlineStr 'first'", "row1 B1 t=inlineStr 'after save'"}));
    EXPECT_EQ(QFileInfo(path).permissions() &
                  (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                   QFile::ReadOther),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"book.xlsx"})
        << "no temporary file is left behind";
}

TEST_F(XlsxWorkbookTest, UnchangedWorkbookIsNotRewritten) {
    writeStandard();
    const QDateTime modified = QFileInfo(path).lastModified();
    const QByteArray before = bytes();
    auto book = XlsxWorkbook::open(path);
    book->activeSheet();
    book->save();
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(QFileInfo(path).lastModified(), modified);
}

TEST_F(XlsxWorkbookTest, ApplicationKeepsOneWorkbookPerPathAndShowsItAfterSaving) {
    writeStandard();
    RecordingOpener opener;
    XlsxApplication excel(opener);
    excel.connect();
    excel.setVisible(true);
    Workbook& first = excel.open(path);
    first.activeSheet().setCellText(1, 1, "meter 1");
    QDir::setCurrent(dir.path());
    Workbook& again = excel.open("book.xlsx");
    EXPECT_EQ(&again, &first);
    again.activeSheet().setCellText(2, 1, "meter 2");
    EXPECT_TRUE(opener.opened.empty()) << "shown only when the export ends";
    excel.finishExport();
    EXPECT_THAT(opener.opened, ElementsAre(QFileInfo(path).absoluteFilePath()));
    EXPECT_THAT(DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml")),
                ::testing::IsSupersetOf(
                    {"row1 A1 t=inlineStr 'meter 1'", "row2 A2 t=inlineStr 'meter 2'"}));

    // The next export reads the file anew; a hidden application shows nothing.
    excel.setVisible(false);
    excel.open(path).activeSheet().setCellText(3, 1, "next");
    excel.finishExport();
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_THAT(
        DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml")),
        ::testing::IsSupersetOf({"row1 A1 t=inlineStr 'meter 1'", "row3 A3 t=inlineStr 'next'"}));
}

TEST_F(XlsxWorkbookTest, ApplicationReportsASaveFailureAndShowsNothingUnsaved) {
    writeStandard();
    RecordingOpener opener;
    XlsxApplication excel(opener);
    excel.setVisible(true);
    excel.open(path).activeSheet().setCellText(1, 1, "x");
    QFile lock(dir.filePath(".~lock.book.xlsx#"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    EXPECT_THAT(errorOf([&] { excel.finishExport(); }), HasSubstr("is open in another program"));
    EXPECT_TRUE(opener.opened.empty());
}

// The sample report of the demo is laid out for the demo settings: every cell the export
// writes for a meter is one of the sample's framed value cells.
TEST(DemoReport, DemoLayoutFillsTheFramedCells) {
    QTemporaryDir dir;
    const QString path = dir.filePath("report.xlsx");
    ASSERT_TRUE(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", path));
    const std::string sheetBefore = Entry(ReadZip(path), "xl/worksheets/sheet1.xml");
    MeterTableFixture table;
    table.meters = 8;
    table.layout = {"B4", "C5", "L7", "9", "04", "0C"};
    table.overrides[{8, 2}] = "0C";
    table.path = path;
    RecordingOpener opener;
    XlsxApplication excel(opener);
    for (int pass = 1; pass <= 3; ++pass)
        WorkbookExport(excel, table.source()).exportAll(pass);

    std::map<std::string, std::string> styleBefore;
    for (const auto& line : DumpCells(sheetBefore)) {
        std::istringstream in(line);
        std::string row, ref, style;
        in >> row >> ref >> style;
        styleBefore[ref] = style.rfind("s=", 0) == 0 ? style : "";
    }
    int written = 0;
    for (const auto& line : DumpCells(Entry(ReadZip(path), "xl/worksheets/sheet1.xml"))) {
        if (line.find("t=inlineStr") == std::string::npos &&
            line.find(" v=60") == std::string::npos)
            continue;
        ++written;
        std::istringstream in(line);
        std::string row, ref, style;
        in >> row >> ref >> style;
        SCOPED_TRACE(line);
        EXPECT_EQ(style, styleBefore[ref]);
        EXPECT_FALSE(styleBefore[ref].empty()) << "written outside the framed cells";
    }
    // 8 meters: serial, type, flow rate and "60" for the one matching meter, 3 x 6 results.
    EXPECT_EQ(written, 8 * 2 + 2 + 8 * 18);
}
