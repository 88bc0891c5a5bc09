#include "MeterTable.h"

#include "MeterListFile.h"
#include "TableFixtures.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class MeterTableTest : public testing::Test {
protected:
    MeterTable table;
    // Checks the model's consistency after every change the tests make.
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QTemporaryDir dir;

    QString writeFile(const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral("meters.txt"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
};

TEST_F(MeterTableTest, StartsWithHeaderRowAndOneEmptyDataRow) {
    const char* headers[] = {"Serial ",      "Addr ",        "Type ",         "First value ",
                             "Pulses ",      "Temp ",        "Second value ", "Pulses ",
                             "Temp ",        "Third value ", "Pulses ",       "Temp ",
                             "Final value ", "Pulses ",      "Temp ",         "Pulses Final-Third ",
                             "Date ",        "Time ",        "No. test "};
    const int widths[] = {98, 59,  73, 120, 105, 101, 128, 119, 95, 92,
                          99, 104, 91, 94,  105, 101, 93,  89,  85};
    ASSERT_EQ(table.colCount(), 19);
    EXPECT_EQ(table.gridRowCount(), 2);
    EXPECT_EQ(table.rowCount(), 1); // the view sees data rows only
    EXPECT_EQ(table.columnCount(), 19);
    for (int c = 0; c < 19; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(table.cell(0, c).toStdString(), headers[c]);
        EXPECT_EQ(table.headerData(c, Qt::Horizontal).toString().toStdString(), headers[c]);
        EXPECT_EQ(table.columnWidth(c), widths[c]);
        EXPECT_TRUE(table.cell(1, c).isEmpty());
    }
}

TEST_F(MeterTableTest, ViewRowsAreDataRowsAndEditable) {
    fillRows(table, {"A|1", "B|2"});
    const QModelIndex second = table.index(1, 0);
    EXPECT_EQ(table.data(second).toString(), QStringLiteral("B"));
    EXPECT_TRUE(table.flags(second) & Qt::ItemIsEditable);
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    EXPECT_TRUE(table.setData(table.index(0, 18), QStringLiteral("test 7")));
    EXPECT_EQ(table.cell(1, 18), QStringLiteral("test 7"));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), table.index(0, 18));
    // A header text is no model cell: it changes the header, not a data row.
    QSignalSpy header(&table, &QAbstractItemModel::headerDataChanged);
    table.setCell(0, 18, QStringLiteral("Note "));
    EXPECT_EQ(header.size(), 1);
    EXPECT_EQ(changed.size(), 1);
}

struct RowOpCase {
    const char* name;
    Rows before;
    int selectedRow;
    Rows after;
};

class AddRowTest : public MeterTableTest, public testing::WithParamInterface<RowOpCase> {};

TEST_P(AddRowTest, InsertsAnEmptyRowAtTheChosenRow) {
    const RowOpCase& tc = GetParam();
    fillRows(table, tc.before);
    table.addRow(tc.selectedRow);
    EXPECT_EQ(dumpRows(table), tc.after);
}

void PrintTo(const RowOpCase& c, std::ostream* os) {
    *os << c.name;
}

const Rows kEight = {"1", "2", "3", "4", "5", "6", "7", "8"};

INSTANTIATE_TEST_SUITE_P(
    MeterTable, AddRowTest,
    testing::Values(
        RowOpCase{"row 2 of 4", {"A", "B", "C", "D"}, 2, {"A", "", "B", "C", "D"}},
        RowOpCase{"row 1", {"A", "B"}, 1, {"", "A", "B"}},
        RowOpCase{"last row", {"A", "B"}, 2, {"A", "", "B"}},
        RowOpCase{"chosen row below the last", {"A", "B"}, 6, {"A", "B", ""}},
        RowOpCase{"no chosen row appends", {"A", "B"}, -1, {"A", "B", ""}},
        RowOpCase{"9 rows: unchanged", kEight, 3, kEight},
        RowOpCase{"9 rows, no chosen row: unchanged", kEight, -1, kEight},
        RowOpCase{"all cells move", {"A|1|07|100.000", "B|2"}, 1, {"", "A|1|07|100.000", "B|2"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class DeleteRowTest : public MeterTableTest, public testing::WithParamInterface<RowOpCase> {};

TEST_P(DeleteRowTest, RemovesTheChosenRowButNeverTheLastDataRow) {
    const RowOpCase& tc = GetParam();
    fillRows(table, tc.before);
    table.deleteRow(tc.selectedRow);
    EXPECT_EQ(dumpRows(table), tc.after);
}

INSTANTIATE_TEST_SUITE_P(
    MeterTable, DeleteRowTest,
    testing::Values(
        RowOpCase{"row 2 of 4", {"A", "B", "C", "D"}, 2, {"A", "C", "D"}},
        RowOpCase{"row 1 of 2", {"A|1", "B|2"}, 1, {"B|2"}},
        RowOpCase{"last row", {"A", "B", "C"}, 3, {"A", "B"}},
        RowOpCase{"single row is emptied", {"A|1|07"}, 1, {""}},
        RowOpCase{"chosen row below the last removes the last", {"A", "B", "C"}, 7, {"A", "B"}},
        RowOpCase{"no chosen row removes the last", {"A", "B", "C"}, -1, {"A", "B"}},
        RowOpCase{"no chosen row, single row emptied", {"A|1"}, -1, {""}},
        RowOpCase{"no data row: unchanged", {}, -1, {}},
        RowOpCase{"no data row, chosen row: unchanged", {}, 1, {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Scanned meters one after another: the first fills an empty last row (its other cells stay),
// each further one gets a row of its own.
TEST_F(MeterTableTest, AppendMeterFillsAnEmptyLastRowThenAddsRows) {
    fillRows(table, {"9999|1|04|5.000", "|||7.500|note"});
    EXPECT_EQ(table.appendMeter("4711", "11", "04"), 2);
    EXPECT_EQ(table.appendMeter("4712", "12", "07"), 3);
    EXPECT_EQ(dumpRows(table),
              (Rows{"9999|1|04|5.000", "4711|11|04|7.500|note", "4712|12|07"}));
}

TEST_F(MeterTableTest, GetAddressTakesTheLastTwoCharactersOfTheSerial) {
    fillRows(table, {"12345621|5", "78", "ab|x"});
    table.getAddress();
    EXPECT_EQ(dumpRows(table), (Rows{"12345621|21", "78|78", "ab|ab"}));
}

TEST_F(MeterTableTest, GetAddressStopsAtAShortSerial) {
    const struct {
        Rows before;
        Rows after;
        const char* row;
    } cases[] = {
        {{"12345678|1", "9|2", "11223344|3"}, {"12345678|78", "9|2", "11223344|3"}, "row 2"},
        {{"|1", "12345678|2"}, {"|1", "12345678|2"}, "row 1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.row);
        fillRows(table, tc.before);
        try {
            table.getAddress();
            ADD_FAILURE() << "no error reported";
        } catch (const MeterTableError& e) {
            EXPECT_NE(std::string(e.what()).find(tc.row), std::string::npos) << e.what();
        }
        EXPECT_EQ(dumpRows(table), tc.after);
    }
}

TEST_F(MeterTableTest, LoadFromFileReplacesTheDataRows) {
    QByteArray twenty;
    for (int i = 1; i <= 20; ++i) {
        twenty += QByteArray::number(10000000 + i) + ";" + QByteArray::number(i) + "\r\n";
    }
    const struct {
        const char* name;
        QByteArray content;
        int rows; // grid rows, header included
        Rows first;
    } cases[] = {
        {"one line", "12345678;78", 2, {"12345678|78"}},
        {"three lines", "a;1\nb;2\nc;3\n", 4, {"a|1", "b|2", "c|3"}},
        {"twenty lines, no row limit", twenty, 21, {"10000001|1", "10000002|2"}},
        {"empty file", "", 1, {}},
        {"empty line", "a\n\nb", 4, {"a", "", "b"}},
        {"title line", "Serial;Addr\n1;2\n", 3, {"Serial|Addr", "1|2"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fillRows(table, {"old|1|07|5.000", "old2"});
        table.loadFromFile(writeFile(tc.content));
        EXPECT_EQ(table.gridRowCount(), tc.rows);
        Rows got = dumpRows(table);
        got.resize(std::min(got.size(), tc.first.size()));
        EXPECT_EQ(got, tc.first);
        EXPECT_EQ(table.colCount(), 19);
        EXPECT_EQ(table.cell(0, 0), QStringLiteral("Serial "));
    }
}

TEST_F(MeterTableTest, WideLineRaisesTheColumnCountForGood) {
    QByteArray wide;
    for (int i = 0; i < 21; ++i) {
        wide += (i ? ";" : "") + QByteArray::number(i);
    }
    table.loadFromFile(writeFile("short;1\n" + wide + "\n"));
    ASSERT_EQ(table.colCount(), 21);
    EXPECT_EQ(table.cell(2, 20), QStringLiteral("20"));
    EXPECT_TRUE(table.cell(0, 19).isEmpty()); // added columns have no header
    EXPECT_EQ(table.columnWidth(20), MeterTable::AddedColumnWidth);
    EXPECT_EQ(table.columnWidth(18), 85);
    table.loadFromFile(writeFile("a;1\n"));
    EXPECT_EQ(table.colCount(), 21);
    EXPECT_EQ(dumpRows(table), Rows{"a|1"});
}

TEST_F(MeterTableTest, LoadIsOneModelResetWithoutCellSignals) {
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);
    table.loadFromFile(
        writeFile("a;1\nb;2\nc;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21\n"));
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(inserted.size(), 0);
    EXPECT_EQ(table.rowCount(), 3);
    EXPECT_EQ(table.columnCount(), 20);
}

TEST_F(MeterTableTest, CancelledLoadLeavesTheTableUntouched) {
    fillRows(table, {"A|1", "B|2"});
    QSignalSpy reset(&table, &QAbstractItemModel::modelReset);
    table.loadFromFile(QString());
    EXPECT_EQ(dumpRows(table), (Rows{"A|1", "B|2"}));
    EXPECT_EQ(reset.size(), 0);
}

TEST_F(MeterTableTest, UnopenableFileLeavesOneEmptyRowAndReportsTheSystemText) {
    fillRows(table, {"A|1", "B|2"});
    EXPECT_THROW(
        {
            try {
                table.loadFromFile(dir.filePath(QStringLiteral("missing.txt")));
            } catch (const MeterListError& e) {
                EXPECT_STREQ(e.what(), "No such file or directory");
                throw;
            }
        },
        MeterListError);
    EXPECT_EQ(table.gridRowCount(), 2);
    EXPECT_EQ(dumpRows(table), Rows{""});
}

TEST_F(MeterTableTest, FailedReadKeepsTheRowsReadFollowedByAnEmptyRow) {
    FailingDevice device("a;1\nb;2\n");
    EXPECT_THROW(table.loadFromDevice(device), MeterListError);
    EXPECT_EQ(dumpRows(table), (Rows{"a|1", "b|2", ""}));
}

TEST_F(MeterTableTest, ClearStringGridKeepsHeaderAndColumns) {
    table.setColCount(21);
    fillRows(table, {"A|1", "B|2", "C|3"});
    table.ClearStringGrid();
    EXPECT_EQ(table.gridRowCount(), 2);
    EXPECT_EQ(table.colCount(), 21);
    EXPECT_EQ(dumpRows(table), Rows{""});
    EXPECT_EQ(table.cell(0, 18), QStringLiteral("No. test "));
}

// Rows live in blocks of CellBlocks::kRowsPerBlock: across their edges rows keep their cells
// as the table grows, shrinks, gains a column or loses a row, and rows that come back are empty.
TEST(MeterTableBlocks, RowsKeepTheirCellsAcrossStorageBlocks) {
    MeterTable table; // no model tester: it would walk every row at every cell
    constexpr int kRows = 3 * 4096 + 10;
    auto text = [](int row, int col) { return QStringLiteral("%1/%2").arg(row).arg(col); };
    table.setGridRowCount(kRows);
    for (int row = 1; row < kRows; ++row) {
        table.setCell(row, 0, text(row, 0));
        table.setCell(row, 18, text(row, 18));
    }
    table.setColCount(21);
    table.setCell(5000, 20, text(5000, 20));
    table.deleteRow(4096); // the first row of the second block
    ASSERT_EQ(table.gridRowCount(), kRows - 1);
    for (int row = 1; row < table.gridRowCount(); ++row) {
        const int was = row < 4096 ? row : row + 1;
        ASSERT_EQ(table.cell(row, 0), text(was, 0)) << row;
        ASSERT_EQ(table.cell(row, 18), text(was, 18)) << row;
    }
    EXPECT_EQ(table.cell(4999, 20), text(5000, 20));
    table.setGridRowCount(4000);
    table.setGridRowCount(9000);
    EXPECT_EQ(table.cell(3999, 0), text(3999, 0));
    for (int row = 4000; row < 9000; ++row) {
        ASSERT_TRUE(table.isBlank(row, 0) && table.isBlank(row, 18) && table.isBlank(row, 20)) << row;
    }
}

TEST_F(MeterTableTest, ClearTableValuesKeepsSerialAddressAndType) {
    table.setColCount(20);
    fillRows(table, {"A|1|07|100.000|5|N/A|||||||||||||note|extra", "B|2|0C|7.000"});
    table.clearTableValues();
    EXPECT_EQ(dumpRows(table), (Rows{"A|1|07", "B|2|0C"}));
}

TEST_F(MeterTableTest, MatchingRowsCompareTheSerialExactly) {
    fillRows(table, {"4711", "47110", "4711 ", "4711", ""});
    EXPECT_EQ(table.matchingRows(QStringLiteral("4711")), (std::vector<int>{1, 4}));
    EXPECT_EQ(table.matchingRows(QString()), (std::vector<int>{5}));
}

} // namespace

namespace {

// What the read cycle saw of a row, applied in order: R reading, A answered, M missed,
// X rejected; digits put that many pass values into the row first.
struct RowStateCase {
    const char* name;
    const char* events;
    MeterTable::RowState state;
    const char* text;
};

class RowStateTest : public MeterTableTest, public testing::WithParamInterface<RowStateCase> {};

const RowStateCase kRowStateCases[] = {
    {"untouched", "", MeterTable::RowState::NotRead, "not yet read"},
    {"polled", "R", MeterTable::RowState::Reading, "being read"},
    {"answeredWithoutPass", "RA", MeterTable::RowState::Passes, "0 of 4 passes"},
    {"twoPasses", "2RA", MeterTable::RowState::Passes, "2 of 4 passes"},
    {"fourPasses", "4RA", MeterTable::RowState::Complete, "4 of 4 passes"},
    {"loadedPassesWithoutRun", "3", MeterTable::RowState::Passes, "3 of 4 passes"},
    {"missedOnce", "RM", MeterTable::RowState::NoAnswer, "no answer (1 request unanswered)"},
    {"missesCount", "RMRMRM", MeterTable::RowState::NoAnswer, "no answer (3 requests unanswered)"},
    {"polledAgainAfterMisses", "RMRMR", MeterTable::RowState::Reading,
     "being read (2 requests unanswered)"},
    {"answerForgetsMisses", "RMRMRA", MeterTable::RowState::Passes, "0 of 4 passes"},
    {"rejected", "RX", MeterTable::RowState::Rejected, "telegram rejected"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RowStateTest, testing::ValuesIn(kRowStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RowStateTest, FollowsWhatTheReadCycleSaw) {
    const RowStateCase& c = GetParam();
    table.setGridRowCount(3);
    const int passColumns[] = {3, 6, 9, 12};
    for (const char* e = c.events; *e; ++e) {
        switch (*e) {
        case 'R':
            table.markReading(2);
            break;
        case 'A':
            table.markAnswered(2);
            break;
        case 'M':
            table.markMissed(2);
            break;
        case 'X':
            table.markRejected(2);
            break;
        default:
            for (int k = 0; k < *e - '0'; ++k) {
                table.setCell(2, passColumns[k], QStringLiteral("10%1.000").arg(k));
            }
        }
    }
    EXPECT_EQ(table.rowState(2), c.state);
    EXPECT_EQ(table.rowStateText(2), c.text);
    EXPECT_EQ(table.headerData(1, Qt::Vertical, Qt::ToolTipRole).toString(),
              QStringLiteral("Meter 2: %1").arg(c.text));
    EXPECT_EQ(table.headerData(1, Qt::Vertical, MeterTable::RowStateRole).toInt(), int(c.state));
    EXPECT_EQ(table.data(table.index(1, 0), Qt::AccessibleDescriptionRole).toString(), c.text);
    EXPECT_EQ(table.rowState(1), MeterTable::RowState::NotRead) << "other rows keep theirs";
}

TEST_F(MeterTableTest, RowStatesMoveWithTheirRows) {
    table.setGridRowCount(4);
    table.markReading(1);
    table.markMissed(1);
    table.markRejected(3);
    table.addRow(2);
    EXPECT_EQ(table.missedRequests(1), 1);
    EXPECT_EQ(table.rowState(2), MeterTable::RowState::NotRead) << "the inserted row";
    EXPECT_EQ(table.rowState(4), MeterTable::RowState::Rejected);
    table.deleteRow(1);
    EXPECT_EQ(table.rowState(3), MeterTable::RowState::Rejected);
    EXPECT_EQ(table.missedRequests(1), 0);

    table.endReading(); // nothing being read: states stay
    EXPECT_EQ(table.rowState(3), MeterTable::RowState::Rejected);
    table.markReading(1);
    table.endReading();
    EXPECT_EQ(table.rowState(1), MeterTable::RowState::NotRead);

    table.ClearStringGrid();
    EXPECT_EQ(table.rowState(1), MeterTable::RowState::NotRead);
}

TEST_F(MeterTableTest, PassValuesAndStatesSignalTheRowHeader) {
    table.setGridRowCount(3);
    QSignalSpy headers(&table, &QAbstractItemModel::headerDataChanged);
    table.setCell(2, 4, "1000"); // a pulse count: no pass of its own
    EXPECT_EQ(headers.count(), 0);
    table.setCell(2, 3, "100.000");
    ASSERT_EQ(headers.count(), 1);
    EXPECT_EQ(headers.at(0).at(0).value<Qt::Orientation>(), Qt::Vertical);
    EXPECT_EQ(headers.at(0).at(1).toInt(), 1);
    table.markMissed(1);
    EXPECT_EQ(headers.count(), 2);
    table.markAnswered(1);
    table.markAnswered(1); // unchanged: no signal
    EXPECT_EQ(headers.count(), 3);
}

TEST_F(MeterTableTest, NumbersAlignRightAndHeadersExplainTheirColumns) {
    for (int col = 0; col < table.colCount(); ++col) {
        SCOPED_TRACE(col);
        const bool number = col == 1 || (col >= 3 && col <= 15);
        EXPECT_EQ(table.data(table.index(0, col), Qt::TextAlignmentRole).isValid(), number);
        EXPECT_FALSE(table.headerData(col, Qt::Horizontal, Qt::ToolTipRole).toString().isEmpty());
    }
    EXPECT_EQ(table.data(table.index(0, 3), Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(table.headerData(15, Qt::Horizontal, Qt::ToolTipRole).toString(),
              "Pulses of the final pass minus pulses of the second pass");
    EXPECT_TRUE(table.headerData(6, Qt::Horizontal, Qt::ToolTipRole)
                    .toString()
                    .contains("above the first pass's reading"));
}

} // namespace

TEST_F(MeterTableTest, RowMarksShowBesideTheRowNumberAndAnnounceOnlyChangedRows) {
    table.setGridRowCount(4); // rows 1 to 3
    QSignalSpy header(&table, &QAbstractItemModel::headerDataChanged);
    using Mark = MeterTable::RowMark;
    table.setRowMarks({Mark{}, Mark{"PASS +0.31 %", MeterTable::MarkTone::Pass, "FIRST: error"}});
    ASSERT_EQ(header.count(), 1);
    EXPECT_EQ(header[0][1].toInt(), 1);
    EXPECT_EQ(header[0][2].toInt(), 1);
    EXPECT_EQ(table.headerData(0, Qt::Vertical).toString(), "1");
    EXPECT_EQ(table.headerData(1, Qt::Vertical).toString(), "2  PASS +0.31 %");
    EXPECT_EQ(table.headerData(1, Qt::Vertical, MeterTable::MarkToneRole).toInt(),
              int(MeterTable::MarkTone::Pass));
    EXPECT_TRUE(table.headerData(1, Qt::Vertical, Qt::ToolTipRole).toString().endsWith("; FIRST: error"));
    header.clear();
    table.setRowMarks({Mark{}, Mark{"PASS +0.31 %", MeterTable::MarkTone::Pass, "FIRST: error"}});
    EXPECT_EQ(header.count(), 0);
    table.setRowMarks({}); // marks beyond the table's rows are dropped without a signal for them
    ASSERT_EQ(header.count(), 1);
    EXPECT_EQ(table.headerData(1, Qt::Vertical).toString(), "2");
}

// Rows filled held back reach the views as one insertion, with a change of the row filled
// before them; every other change of the rows shows them first, so the views never miss one.
TEST_F(MeterTableTest, HeldRowsReachTheViewsAsOneInsertion) {
    fillRows(table, {"A|1", ""});
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    int n = 0;
    auto fill = [&n](QString* cells, int) { cells[0] = QStringLiteral("L%1").arg(n++); };
    table.fillFromLastRowHeld(2, fill);
    table.fillFromLastRowHeld(3, fill);
    EXPECT_EQ(dumpRows(table), (Rows{"A|1", "L0", "L1", "L2", "L3", "L4", ""}));
    EXPECT_EQ(table.rowCount(), 2); // what the views know
    EXPECT_TRUE(table.hasHeldRows());
    EXPECT_TRUE(inserted.isEmpty() && changed.isEmpty());

    table.showHeldRows();
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 2);
    EXPECT_EQ(inserted[0][2].toInt(), 6);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1); // L0, empty when the views last saw it
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(table.rowCount(), table.gridRowCount() - 1);
    table.showHeldRows();
    EXPECT_EQ(inserted.count(), 1);

    const std::vector<std::function<void()>> otherChanges = {
        [&] { table.setGridRowCount(3); },
        [&] { table.setCell(1, 1, QStringLiteral("2")); },
        [&] { table.addRow(1); },
        [&] { table.deleteRow(1); },
        [&] { table.markReading(2); },
        [&] { table.clearTableValues(); },
        [&] { table.setColCount(20); },
        [&] {
            table.setRowMarks({MeterTable::RowMark{"PASS", MeterTable::MarkTone::Pass, {}}});
        },
    };
    for (std::size_t i = 0; i < otherChanges.size(); ++i) {
        table.fillFromLastRowHeld(1, fill);
        otherChanges[i]();
        EXPECT_FALSE(table.hasHeldRows()) << "change " << i;
        EXPECT_EQ(table.rowCount(), table.gridRowCount() - 1) << "change " << i;
    }
    table.fillFromLastRowHeld(2, fill);
    table.ClearStringGrid(); // a reset tells of every row
    EXPECT_FALSE(table.hasHeldRows());
    EXPECT_EQ(table.rowCount(), 1);
}
