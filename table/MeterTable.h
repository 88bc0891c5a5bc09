#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>
#include <vector>

class QIODevice;

// An operator error of a table operation ("Get address" on a short serial). what() is the
// text for the error box.
class MeterTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The meter table `Grid_meters`: a grid of text cells. Row 0 is the header row, data rows
// start at 1 and data row n is meter n. The grid accessors (gridRowCount, cell, setCell, ...)
// use these grid row numbers; gridRowCount() includes the header row.
//
// As a Qt model the table shows data row n as model row n - 1 and row 0 as the horizontal
// header. The cells live in one contiguous row-major array; bulk operations (loading a file,
// clearing) reset the model once instead of signalling cell by cell. After a reset or an
// insertion of columns the view applies columnWidth() to its columns.
class MeterTable : public QAbstractTableModel {
    Q_OBJECT

public:
    // Where a data row stands in a test run. The view colours rows by it; the row header's
    // tooltip and accessible text say it in words.
    enum class RowState { NotRead, Reading, Passes, Complete, NoAnswer, Rejected };
    // data() and headerData() of this role give the row's RowState as an int.
    static constexpr int RowStateRole = Qt::UserRole + 1;

    // A short verdict beside the row number in the row header, set by whoever verifies the
    // rows; the tone gives its colour, the details go into the header's tooltip.
    enum class MarkTone { None, Pending, Pass, Fail, NotConclusive };
    struct RowMark {
        QString text;
        MarkTone tone = MarkTone::None;
        QString details;
        bool operator==(const RowMark&) const = default;
    };
    // headerData() of this role gives a row's MarkTone as an int.
    static constexpr int MarkToneRole = Qt::UserRole + 2;
    // Marks by data row (index 0 is row 1); rows without one show their number alone. Only
    // the rows whose mark changed are announced.
    void setRowMarks(std::vector<RowMark> marks);
    RowMark rowMark(int row) const;

    static constexpr int InitialColumnCount = 19;
    static constexpr int InitialRowCount = 2; // the header row and one empty data row
    static constexpr int AddRowLimit = 9;     // "Add row" stops at the header row + 8 meters
    static constexpr int AddedColumnWidth = 64;

    // The 19 header texts of row 0, each with its trailing blank, and their widths in pixels.
    static const QStringList& headerTexts();
    static int initialColumnWidth(int col);

    // Starts with 19 columns, 2 rows and the header row written.
    explicit MeterTable(QObject* parent = nullptr);

    int gridRowCount() const { return m_rows; }
    int colCount() const { return m_cols; }
    // New rows or columns are empty; shrinking drops the cells beyond. Counts below 1 are
    // raised to 1 (the header row, the first column).
    void setGridRowCount(int rows);
    void setColCount(int cols);

    // A cell outside the grid reads as empty text; writing one is a programming error and
    // throws std::out_of_range.
    QString cell(int row, int col) const;
    // Whether a cell is empty or blanks only (outside the grid too), without copying it.
    bool isBlank(int row, int col) const;
    void setCell(int row, int col, const QString& text);
    void clearRow(int row);
    // The width a view gives column `col` when it lays the columns out.
    int columnWidth(int col) const;

    // Row 0 := the 19 header texts.
    void writeHeaderRow();
    // `ClearStringGrid`: empties every data row, then 2 rows remain (the header row and one
    // empty data row); the header row and the column count are kept.
    void ClearStringGrid();
    // "Add row": inserts an empty data row at `selectedRow`, moving it and the rows below down.
    // Nothing happens on a table of 9 or more rows. With no chosen row (selectedRow < 1) or a
    // chosen row below the last one, the empty row is appended at the end.
    void addRow(int selectedRow);
    // "Delete row": removes the chosen row; with no chosen row (selectedRow < 1) the last one.
    // The last data row is never removed, only emptied; a table without data rows is left as
    // it is.
    void deleteRow(int selectedRow);
    // "Get address": column 1 := the last two characters of column 0, row by row. A serial of
    // fewer than two characters stops at its row with a MeterTableError; rows above keep
    // their new addresses.
    void getAddress();
    // A meter that a single read or a bus scan found: its serial, address and type go into the
    // last row when that row's serial is empty, else into a new row. Returns the row written.
    int appendMeter(const QString& serial, const QString& address, const QString& type);
    // "Load from file": replaces the data rows with the lines of the meter list file at
    // `path`, one data row per line, raising the column count to the widest line. An empty
    // path leaves the table untouched. Throws MeterListError with the system's text when the
    // file cannot be opened (the table is then cleared to 2 rows) or a read fails (the rows
    // read so far stay, followed by one empty row).
    void loadFromFile(const QString& path);
    // The same from an open device.
    void loadFromDevice(QIODevice& device);
    // "Clear table values": empties columns 3 to the last of every data row.
    void clearTableValues();
    // A batch of rows written where the archive load writes them: `fill` gets the cells of the
    // last row first, then of `count` - 1 new rows after it, and one more empty row ends the
    // table. The view hears one insertion of the new rows and one change of the row filled
    // before them (a change of the whole batch would repaint a view that shows none of it). A
    // table without data rows gets one first.
    void fillFromLastRow(int count, const std::function<void(QString* cells, int columns)>& fill);
    // The same, but the views hear of the rows only at the next showHeldRows(): a long load
    // fills rows in many slices, and every insertion the view hears lays it out and repaints
    // it whole, so a load shows its rows a few times a second. Until then rowCount() leaves
    // them out; any other change of the rows shows them first.
    void fillFromLastRowHeld(int count,
                             const std::function<void(QString* cells, int columns)>& fill);
    // The held rows to the views: one insertion, and a change of the row filled before them.
    void showHeldRows();
    bool hasHeldRows() const { return m_heldRows > 0; }
    // The data rows whose column 0 equals `serial` exactly, in table order.
    std::vector<int> matchingRows(const QString& serial) const;

    // Pass value columns that hold a text (0 to 4).
    int recordedPasses(int row) const;
    bool hasFourPasses(int row) const { return recordedPasses(row) == 4; }
    // Requests to the row's meter that went unanswered since it last answered.
    int missedRequests(int row) const;
    RowState rowState(int row) const;
    // "not yet read", "being read", "2 of 4 passes", "no answer (3 requests unanswered)",
    // "telegram rejected".
    QString rowStateText(int row) const;
    // What the read cycle saw of the row's meter. Rows outside the grid are ignored.
    void markReading(int row);
    void markAnswered(int row);
    void markMissed(int row);
    void markRejected(int row);
    // A row still "being read" when the run ends shows its passes (or misses) again.
    void endReading();
    // Every row back to "not yet read" or its passes; misses forgotten.
    void resetRowStates();

    // Passes recorded since the table was last saved, cleared or loaded: what a clear, a load
    // or quitting would lose.
    bool hasUnsavedResults() const { return m_resultsUnsaved; }
    void markResultsUnsaved() { m_resultsUnsaved = true; }
    void markResultsSaved() { m_resultsUnsaved = false; }
    // Data rows with a serial, and those among them with at least one pass.
    int meterCount() const;
    int rowsWithResults() const;

    // Groups many changes into one model reset; nests.
    class BulkUpdate {
    public:
        explicit BulkUpdate(MeterTable& table);
        ~BulkUpdate();
        BulkUpdate(const BulkUpdate&) = delete;
        BulkUpdate& operator=(const BulkUpdate&) = delete;

    private:
        MeterTable& m_table;
    };

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    template <typename Fn> void withLoad(Fn&& readLines);
    QString& at(int row, int col) { return m_cells.row(row)[col]; }
    const QString& at(int row, int col) const { return m_cells.row(row)[col]; }
    void appendEmptyRow();
    void emitRowChanged(int row);
    bool inBulk() const { return m_bulkDepth > 0; }

    int m_rows = 0;
    int m_cols = 0;
    enum class Phase { Idle, Reading, Answered, NoAnswer, Rejected };
    struct RowStatus {
        Phase phase = Phase::Idle;
        int misses = 0;
    };
    void setStatus(int row, Phase phase, int misses);
    void emitRowStateChanged(int row);

    // The cells, row-major in blocks of rows: the table grows a block at a time and never
    // moves the rows it has, so a million rows grow without a pause (one growing block would be
    // moved whole, even by the kernel's remapping, taking longer each time).
    class CellBlocks {
    public:
        static constexpr int kRowsPerBlock = 4096;
        // `rows` empty rows of `cols` cells.
        void reset(int rows, int cols);
        // New rows are empty; rows beyond `rows` go.
        void resizeRows(int rows);
        int cols() const { return m_cols; }
        QString* row(int r) {
            return m_blocks[std::size_t(r / kRowsPerBlock)].data() +
                   qsizetype(r % kRowsPerBlock) * m_cols;
        }
        const QString* row(int r) const {
            return m_blocks[std::size_t(r / kRowsPerBlock)].constData() +
                   qsizetype(r % kRowsPerBlock) * m_cols;
        }

    private:
        std::vector<QList<QString>> m_blocks; // all full but the last
        int m_rows = 0;
        int m_cols = 0;
    };
    CellBlocks m_cells; // m_rows x m_cols
    // The cells of m_rows rows get an empty row at `from`, the rows from there on moving down
    // one; or lose row `row`, the rows after it moving up. m_rows is the caller's to change.
    void insertEmptyRow(int from);
    void removeRowCells(int row);
    std::vector<RowStatus> m_status; // one per grid row
    std::vector<int> m_widths;
    std::vector<RowMark> m_marks; // index = data row - 1
    int m_bulkDepth = 0;
    int m_heldRows = 0; // the last grid rows, filled but not yet announced to the views
    bool m_resultsUnsaved = false;
};
