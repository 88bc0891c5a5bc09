#include "CalcWorkbook.h"

#include "CalcUno.h"
#include "CellValue.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/awt/XTopWindow.hpp>
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XTitle.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/IndexOutOfBoundsException.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/CellFlags.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XCellRangesQuery.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheetView.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/text/XText.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <cppuhelper/bootstrap.hxx>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace css = ::com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using rtl::OUString;

namespace {

OUString toOU(const QString& text) {
    return OUString(reinterpret_cast<const sal_Unicode*>(text.utf16()), sal_Int32(text.size()));
}

QString fromOU(const OUString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getStr()), text.getLength());
}

QString quoted(const QString& path) {
    return QStringLiteral("'%1'").arg(path);
}

// A rectangle of cells, rows and columns from 0, ends included.
struct CellBlock {
    sal_Int32 top = 0;
    sal_Int32 left = 0;
    sal_Int32 bottom = 0;
    sal_Int32 right = 0;
    auto operator<=>(const CellBlock&) const = default;
};

bool overlaps(const CellBlock& a, const css::table::CellRangeAddress& b) {
    return a.left <= b.EndColumn && b.StartColumn <= a.right && a.top <= b.EndRow &&
           b.StartRow <= a.bottom;
}

bool isAt(const css::table::CellRangeAddress& a, sal_Int16 sheet, const CellBlock& block) {
    return a.Sheet == sheet && a.StartRow == block.top && a.StartColumn == block.left &&
           a.EndRow == block.bottom && a.EndColumn == block.right;
}

// Threads kept for the calls into the office that go out together: a call spends most of its
// time on its way to the office and back, and the office takes the next one meanwhile. They
// are made when first needed (at most kMaxThreads) and end with the pool; idle, they wait.
class CallPool {
    static constexpr std::size_t kMaxThreads = 16;

public:
    CallPool() = default;
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;
    ~CallPool() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

    // Runs every job, on the pool's threads and the caller's, and returns once all have ended;
    // then throws what the first job to fail threw, if one did.
    void runAll(const std::vector<std::function<void()>>& jobs) {
        if (jobs.empty())
            return;
        std::lock_guard batchLock(m_batchMutex); // one batch at a time
        std::unique_lock lock(m_mutex);
        while (m_threads.size() < std::min(jobs.size() - 1, kMaxThreads)) {
            try {
                m_threads.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break; // fewer threads: the jobs are run all the same
            }
        }
        m_jobs = &jobs;
        m_next = 0;
        m_ended = 0;
        m_wake.notify_all();
        while (m_next < jobs.size())
            runOne(lock);
        m_allEnded.wait(lock, [&] { return m_ended == jobs.size(); });
        m_jobs = nullptr;
        if (std::exception_ptr error = std::exchange(m_error, nullptr))
            std::rethrow_exception(error);
    }

private:
    void serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || (m_jobs && m_next < m_jobs->size()); });
            if (m_stopping)
                return;
            runOne(lock);
        }
    }

    // Called with the lock held, and a job left.
    void runOne(std::unique_lock<std::mutex>& lock) {
        const std::function<void()>& job = (*m_jobs)[m_next++];
        const std::size_t total = m_jobs->size();
        lock.unlock();
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !m_error)
            m_error = error;
        if (++m_ended == total)
            m_allEnded.notify_all();
    }

    std::mutex m_batchMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_allEnded;
    std::vector<std::thread> m_threads;
    const std::vector<std::function<void()>>* m_jobs = nullptr;
    std::size_t m_next = 0;
    std::size_t m_ended = 0;
    std::exception_ptr m_error;
    bool m_stopping = false;
};

// A cell range object of the office that a block was written through, kept for later
// exports. The office moves such an object with its cells when rows, columns or sheets are
// inserted or deleted before them, so it is written through again only after the address it
// writes to (sheet included) was found to be the block's on the active sheet: one call instead
// of two for a new range object and its interface.
struct KeptRange {
    Reference<css::sheet::XCellRangeData> data;
    Reference<css::sheet::XCellRangeAddressable> address;
    std::uint64_t lastUsed = 0; // the export that last wrote through it
};

// The kept range objects of a document: the blocks of the last few exports (each pass writes
// its own row), the least recently used let go beyond kMax.
struct KeptRanges {
    static constexpr std::size_t kMax = 64;
    std::map<CellBlock, KeptRange> ranges;
    std::uint64_t exports = 0;
};

// The active sheet of the report. Cells are gathered and written when the export ends, in as
// few calls as the sheet allows: a remote call costs far more than the cells it carries.
class CalcSheet : public Worksheet {
public:
    using Cell = std::pair<sal_Int32, sal_Int32>; // (row, column) from 0
    using Pending = std::map<Cell, css::uno::Any>;

    CalcSheet(Reference<css::sheet::XSpreadsheet> sheet, QChar decimalSeparator,
              std::int64_t rows, std::int64_t columns, CallPool& pool, KeptRanges& kept)
        : m_sheet(std::move(sheet)), m_decimalSeparator(decimalSeparator), m_rows(rows),
          m_columns(columns), m_pool(pool), m_kept(kept) {}

    void setCellText(std::int64_t row, std::int64_t column, const QString& text) override {
        if (row < 1 || column < 1 || row > m_rows || column > m_columns)
            throw WorkbookError(QStringLiteral("Cannot write cell (row %1, column %2) of sheet "
                                               "'%3': the position lies outside the sheet.")
                                    .arg(row)
                                    .arg(column)
                                    .arg(name()));
        css::uno::Any value;
        if (const std::optional<double> number = cellNumber(text, m_decimalSeparator))
            value <<= *number;
        else
            value <<= toOU(text);
        m_pending[{sal_Int32(row - 1), sal_Int32(column - 1)}] = value; // a later write wins
    }

    // Writes the gathered cells. Each block written with one call holds gathered cells and
    // cells that are empty in the sheet (no content, no note): setDataArray empties every cell
    // of its block first, so a block never reaches over a cell that holds anything. Cells that
    // hold something are never read and written back either: Calc's formula texts turn a text
    // beginning with "=" into a formula and round numbers, and writing drops notes and the
    // formatting inside a text.
    //
    // The calls go out in two rounds, each all at once: first the sheet's name and place, the
    // query of the filled cells and the addresses of the range objects kept from earlier
    // exports; then one setDataArray per block.
    void flush() {
        if (m_pending.empty())
            return;
        Cell failedAt = m_pending.begin()->first;
        try {
            const std::vector<CellBlock> row = runs();
            const CellBlock bounds = boundsOf(row);
            const Survey survey = look(row, row.size() > 1 ? &bounds : nullptr);
            writeAll(row.size() > 1 ? plannedBlocks(row, survey.filled) : row, survey, &failedAt);
        } catch (const css::uno::Exception& e) {
            m_pending.clear();
            throw WorkbookError(QStringLiteral("LibreOffice could not write cell (row %1, column "
                                               "%2) of sheet '%3': %4")
                                    .arg(failedAt.first + 1)
                                    .arg(failedAt.second + 1)
                                    .arg(name(), fromOU(e.Message)));
        }
        m_pending.clear();
    }

private:
    using Filled = css::uno::Sequence<css::table::CellRangeAddress>;

    // What the first round of calls found.
    struct Survey {
        Filled filled;                        // of the bounding block
        std::map<CellBlock, bool> keptUsable; // kept range objects that write where they did
    };

    // Each run of adjacent gathered cells in a row.
    std::vector<CellBlock> runs() const {
        std::vector<CellBlock> result;
        for (const auto& [at, value] : m_pending) {
            if (!result.empty() && result.back().top == at.first &&
                result.back().right + 1 == at.second)
                ++result.back().right;
            else
                result.push_back({at.first, at.second, at.first, at.second});
        }
        return result;
    }

    CellBlock boundsOf(const std::vector<CellBlock>& row) const {
        CellBlock bounds{m_pending.begin()->first.first, row.front().left,
                         m_pending.rbegin()->first.first, row.front().right};
        for (const CellBlock& r : row) {
            bounds.left = std::min(bounds.left, r.left);
            bounds.right = std::max(bounds.right, r.right);
        }
        return bounds;
    }

    static constexpr sal_Int32 kFilledFlags =
        css::sheet::CellFlags::VALUE | css::sheet::CellFlags::DATETIME |
        css::sheet::CellFlags::STRING | css::sheet::CellFlags::FORMULA |
        css::sheet::CellFlags::ANNOTATION;

    // The first round: the sheet's name and its place among the sheets, the address of each
    // kept range object that could serve a block of these runs (`row`), and the filled cells
    // of `bounds` (when given) through a new range object: a kept one could not tell that its
    // cells were deleted, and would find nothing.
    Survey look(const std::vector<CellBlock>& row, const CellBlock* bounds) {
        std::vector<std::function<void()>> jobs;
        std::optional<css::uno::Exception> failure; // of the sheet's own calls
        std::mutex failureMutex;
        auto sheetCall = [&](std::function<void()> body) {
            jobs.push_back([&, body = std::move(body)] {
                try {
                    body();
                } catch (const css::uno::Exception& e) {
                    std::lock_guard lock(failureMutex);
                    if (!failure)
                        failure = e;
                }
            });
        };
        sal_Int16 sheetIndex = -1;
        sheetCall([&] {
            sheetIndex = Reference<css::sheet::XCellRangeAddressable>(m_sheet, UNO_QUERY_THROW)
                             ->getRangeAddress()
                             .Sheet;
        });
        if (!m_nameKnown)
            sheetCall([&] {
                Reference<css::container::XNamed> named(m_sheet, UNO_QUERY);
                m_name = named.is() ? fromOU(named->getName()) : QString();
                m_nameKnown = true;
            });
        Survey survey;
        if (bounds)
            sheetCall([&] {
                Reference<css::sheet::XCellRangesQuery> query(
                    m_sheet->getCellRangeByPosition(bounds->left, bounds->top, bounds->right,
                                                    bounds->bottom),
                    UNO_QUERY_THROW);
                survey.filled = query->queryContentCells(kFilledFlags)->getRangeAddresses();
            });
        struct Check {
            CellBlock block;
            Reference<css::sheet::XCellRangeAddressable> range;
            std::optional<css::table::CellRangeAddress> at; // none: the call failed
        };
        std::vector<Check> checks;
        for (const auto& [block, range] : m_kept.ranges)
            if (mayBePlanned(block, row))
                checks.push_back({block, range.address, std::nullopt});
        for (Check& check : checks)
            jobs.push_back([&check] {
                try {
                    check.at = check.range->getRangeAddress();
                } catch (const css::uno::Exception&) {
                    // gone with its document: the block gets a new range object
                }
            });
        m_pool.runAll(jobs);
        if (failure)
            throw *failure;
        for (const Check& check : checks)
            survey.keptUsable[check.block] = check.at && isAt(*check.at, sheetIndex, check.block);
        return survey;
    }

    bool hasPendingIn(const CellBlock& area) const {
        for (auto it = m_pending.lower_bound({area.top, area.left});
             it != m_pending.end() && it->first.first <= area.bottom; ++it)
            if (it->first.second >= area.left && it->first.second <= area.right)
                return true;
        return false;
    }

    // The runs, joined where only empty cells lie between them: first along a row, then
    // blocks of the same columns down the sheet.
    std::vector<CellBlock> plannedBlocks(const std::vector<CellBlock>& row,
                                         const Filled& filled) const {
        auto isEmpty = [&](const CellBlock& area) {
            for (const css::table::CellRangeAddress& f : filled)
                if (overlaps(area, f))
                    return false;
            return true;
        };

        std::vector<CellBlock> joined;
        for (const CellBlock& r : row) {
            if (!joined.empty() && joined.back().top == r.top &&
                isEmpty({r.top, joined.back().right + 1, r.top, r.left - 1}))
                joined.back().right = r.right;
            else
                joined.push_back(r);
        }
        std::vector<CellBlock> blocks;
        for (const CellBlock& r : joined) {
            bool merged = false;
            for (auto b = blocks.rbegin(); b != blocks.rend() && !merged; ++b) {
                if (b->left != r.left || b->right != r.right)
                    continue;
                const CellBlock between{b->bottom + 1, r.left, r.top - 1, r.right};
                if (between.top > between.bottom ||
                    (isEmpty(between) && !hasPendingIn(between))) {
                    b->bottom = r.bottom;
                    merged = true;
                }
            }
            if (!merged)
                blocks.push_back(r);
        }
        return blocks;
    }

    // The second round: every block at once. The first block that fails (in the order of the
    // sheet) is the one reported; once one has failed no further block is begun. The range
    // objects written through are kept for later exports.
    void writeAll(const std::vector<CellBlock>& blocks, const Survey& survey,
                  Cell* failedAt) {
        struct Failure {
            Cell at;
            css::uno::Exception error;
        };
        std::vector<std::optional<Failure>> failures(blocks.size());
        std::vector<KeptRange> used(blocks.size());
        std::atomic<bool> failed{false};
        std::vector<std::function<void()>> jobs;
        jobs.reserve(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto kept = m_kept.ranges.find(blocks[i]);
            if (kept != m_kept.ranges.end()) {
                const auto usable = survey.keptUsable.find(blocks[i]);
                if (usable != survey.keptUsable.end() && usable->second)
                    used[i] = kept->second;
            }
            jobs.push_back([&, i] {
                if (failed)
                    return;
                Cell at = firstIn(blocks[i]);
                try {
                    write(blocks[i], used[i], &at);
                } catch (const css::uno::Exception& e) {
                    failures[i] = Failure{at, e};
                    failed = true;
                } catch (const std::exception& e) {
                    failures[i] = Failure{at, css::uno::Exception(toOU(QString::fromUtf8(e.what())),
                                                                  nullptr)};
                    failed = true;
                }
            });
        }
        m_pool.runAll(jobs);

        keep(blocks, used, survey);

        for (const std::optional<Failure>& failure : failures)
            if (failure) {
                *failedAt = failure->at;
                throw failure->error;
            }
    }

    // Whether a block could be planned for the gathered cells: it holds a whole run, and
    // every run it touches lies in it whole. Only such kept range objects are asked for their
    // address.
    static bool mayBePlanned(const CellBlock& block, const std::vector<CellBlock>& row) {
        bool holdsOne = false;
        for (const CellBlock& run : row) {
            const bool touches = run.top >= block.top && run.top <= block.bottom &&
                                 run.left <= block.right && block.left <= run.right;
            if (!touches)
                continue;
            if (run.left < block.left || run.right > block.right)
                return false;
            holdsOne = true;
        }
        return holdsOne;
    }

    // Keeps the range objects written through; lets go of those found elsewhere and, beyond
    // kMax, of the least recently used.
    void keep(const std::vector<CellBlock>& blocks, const std::vector<KeptRange>& used,
              const Survey& survey) {
        const std::uint64_t now = ++m_kept.exports;
        for (const auto& [block, usable] : survey.keptUsable)
            if (!usable)
                m_kept.ranges.erase(block);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (used[i].data.is() && used[i].address.is()) {
                KeptRange& kept = m_kept.ranges[blocks[i]];
                kept = used[i];
                kept.lastUsed = now;
            } else {
                m_kept.ranges.erase(blocks[i]);
            }
        }
        while (m_kept.ranges.size() > KeptRanges::kMax) {
            auto oldest = m_kept.ranges.begin();
            for (auto it = m_kept.ranges.begin(); it != m_kept.ranges.end(); ++it)
                if (it->second.lastUsed < oldest->second.lastUsed)
                    oldest = it;
            m_kept.ranges.erase(oldest);
        }
    }

    // One call for the block, through its kept range object or a new one (which `range` then
    // holds); should the office refuse it (a protected sheet whose empty cells are locked, for
    // instance), the block's runs are written one by one.
    void write(const CellBlock& block, KeptRange& range, Cell* failedAt) const {
        const sal_Int32 rows = block.bottom - block.top + 1;
        const sal_Int32 columns = block.right - block.left + 1;
        const bool whole = std::size_t(rows) * std::size_t(columns) == countIn(block);
        try {
            if (!range.data.is()) {
                Reference<css::table::XCellRange> cells = m_sheet->getCellRangeByPosition(
                    block.left, block.top, block.right, block.bottom);
                range.data.set(cells, UNO_QUERY_THROW);
                range.address.set(cells, UNO_QUERY);
            }
            range.data->setDataArray(dataOf(block));
        } catch (const css::uno::Exception&) {
            range = KeptRange();
            if (whole)
                throw;
            for (const CellBlock& run : runs())
                if (run.top >= block.top && run.top <= block.bottom && run.left >= block.left &&
                    run.right <= block.right) {
                    *failedAt = firstIn(run);
                    Reference<css::sheet::XCellRangeData>(
                        m_sheet->getCellRangeByPosition(run.left, run.top, run.right, run.bottom),
                        UNO_QUERY_THROW)
                        ->setDataArray(dataOf(run));
                }
        }
    }

    // A block begins with a gathered cell.
    Cell firstIn(const CellBlock& block) const { return {block.top, block.left}; }

    std::size_t countIn(const CellBlock& block) const {
        std::size_t n = 0;
        for (auto it = m_pending.lower_bound({block.top, block.left});
             it != m_pending.end() && it->first.first <= block.bottom; ++it)
            n += it->first.second >= block.left && it->first.second <= block.right;
        return n;
    }

    css::uno::Sequence<css::uno::Sequence<css::uno::Any>> dataOf(const CellBlock& block) const {
        const sal_Int32 rows = block.bottom - block.top + 1;
        const sal_Int32 columns = block.right - block.left + 1;
        css::uno::Sequence<css::uno::Sequence<css::uno::Any>> data(rows);
        for (sal_Int32 r = 0; r < rows; ++r) {
            css::uno::Sequence<css::uno::Any> line(columns);
            css::uno::Any* out = line.getArray();
            for (sal_Int32 c = 0; c < columns; ++c) {
                const auto it = m_pending.find({block.top + r, block.left + c});
                // An empty text leaves the cell empty, as it is.
                out[c] = it != m_pending.end() ? it->second : css::uno::Any(OUString());
            }
            data.getArray()[r] = line;
        }
        return data;
    }

    // The sheet's name, for messages: asked in the first round of the flush, or here when a
    // message needs it before.
    QString name() {
        if (!m_nameKnown) {
            try {
                Reference<css::container::XNamed> named(m_sheet, UNO_QUERY);
                m_name = named.is() ? fromOU(named->getName()) : QString();
            } catch (const css::uno::Exception&) {
            }
            m_nameKnown = true;
        }
        return m_name;
    }

    Reference<css::sheet::XSpreadsheet> m_sheet;
    QString m_name;
    bool m_nameKnown = false;
    QChar m_decimalSeparator;
    std::int64_t m_rows;
    std::int64_t m_columns;
    CallPool& m_pool;
    KeptRanges& m_kept;
    Pending m_pending;
};

// A spreadsheet document open in the office. It is kept from one export to the next: each
// export asks it once for its file (which tells that the office answers, that the document is
// still open and that it was not saved under another name), then for its current view and
// that view's active sheet, which the operator may have changed in between.
class CalcDocument : public Workbook {
public:
    CalcDocument(Reference<css::frame::XModel> model, QString path, QChar decimalSeparator,
                 CallPool& pool)
        : m_model(std::move(model)), m_path(std::move(path)), m_decimalSeparator(decimalSeparator),
          m_pool(pool) {}

    // The canonical path of the document's file now; empty when it has none. Throws
    // css::uno::Exception when the document was closed or the office is gone.
    QString currentFile() const {
        const QString url = fromOU(m_model->getURL());
        const QString local = url.isEmpty() ? QString() : QUrl(url).toLocalFile();
        return local.isEmpty() ? QString() : QFileInfo(local).canonicalFilePath();
    }

    void setDecimalSeparator(QChar separator) { m_decimalSeparator = separator; }

    // Calls that ask for the view's active sheet ahead of activeSheet(), made while the caller
    // checks the document's file: the office answers them at once. The current view and the
    // active sheet of the view of the previous export are asked together; that sheet counts
    // only if the view is still the current one. A failure is left to activeSheet(), which
    // then asks again and reports it.
    std::vector<std::function<void()>> sheetAheadCalls() {
        m_ahead = Ahead();
        if (!m_isSpreadsheet || m_sheet)
            return {};
        std::vector<std::function<void()>> calls;
        calls.push_back([this] {
            try {
                m_ahead.controller = m_model->getCurrentController();
                m_ahead.controllerKnown = true;
            } catch (const css::uno::Exception&) {
            }
        });
        if (m_view.is())
            calls.push_back([this, view = m_view] {
                try {
                    m_ahead.sheet = view->getActiveSheet();
                } catch (const css::uno::Exception&) {
                }
            });
        return calls;
    }

    // The active sheet, looked up once per export.
    Worksheet& activeSheet() override {
        if (m_sheet)
            return *m_sheet;
        try {
            if (!m_isSpreadsheet) {
                if (!Reference<css::sheet::XSpreadsheetDocument>(m_model, UNO_QUERY).is())
                    throw WorkbookError(QStringLiteral("The document %1 open in LibreOffice is "
                                                       "not a spreadsheet; cells cannot be "
                                                       "written.")
                                            .arg(quoted(m_path)));
                m_isSpreadsheet = true;
            }
            Reference<css::sheet::XSpreadsheet> sheet;
            const Ahead ahead = std::exchange(m_ahead, Ahead());
            // The same view hands out the same proxy: compared locally, not by asking the office.
            if (ahead.controllerKnown && ahead.controller.get() == m_controller.get())
                sheet = ahead.sheet;
            else if (ahead.controllerKnown)
                adopt(ahead.controller);
            if (!sheet.is())
                sheet = currentSheet();
            if (!sheet.is())
                throw WorkbookError(QStringLiteral("The active sheet of the workbook %1 is not a "
                                                   "worksheet; cells cannot be written.")
                                        .arg(quoted(m_path)));
            // Every sheet of a document has the same size.
            if (m_rows == 0) {
                const css::table::CellRangeAddress whole =
                    Reference<css::sheet::XCellRangeAddressable>(sheet, UNO_QUERY_THROW)
                        ->getRangeAddress();
                m_rows = std::int64_t(whole.EndRow) + 1;
                m_columns = std::int64_t(whole.EndColumn) + 1;
            }
            m_sheet = std::make_unique<CalcSheet>(sheet, m_decimalSeparator, m_rows, m_columns,
                                                  m_pool, m_keptRanges);
        } catch (const css::uno::Exception& e) {
            throw WorkbookError(QStringLiteral("LibreOffice could not hand out the active sheet "
                                               "of the workbook %1: %2")
                                    .arg(quoted(m_path), fromOU(e.Message)));
        }
        return *m_sheet;
    }

    // Writes what this export gathered; the next export looks the sheet up again.
    void flush() {
        std::unique_ptr<CalcSheet> sheet = std::move(m_sheet);
        if (sheet)
            sheet->flush();
    }
    const QString& path() const { return m_path; }

    // The document's title as the office shows it, else its file name.
    QString title() const {
        try {
            Reference<css::frame::XTitle> titled(m_model, UNO_QUERY);
            if (titled.is()) {
                const QString title = fromOU(titled->getTitle());
                if (!title.isEmpty())
                    return title;
            }
        } catch (const css::uno::Exception&) {
        }
        return QFileInfo(m_path).fileName();
    }

    // Shows the document's window in front of the others. Best effort: the cells are written
    // whether or not the window manager lets the office come to the front.
    void raise() {
        try {
            Reference<css::frame::XController> controller = m_model->getCurrentController();
            Reference<css::frame::XFrame> frame =
                controller.is() ? controller->getFrame() : Reference<css::frame::XFrame>();
            Reference<css::awt::XWindow> window =
                frame.is() ? frame->getContainerWindow() : Reference<css::awt::XWindow>();
            if (!window.is())
                return;
            window->setVisible(true);
            Reference<css::awt::XTopWindow> top(window, UNO_QUERY);
            if (top.is())
                top->toFront();
        } catch (const css::uno::Exception&) {
        }
    }

private:
    // The current view's active sheet (the office hands out a new object each time), or none
    // when the view is not a spreadsheet's.
    Reference<css::sheet::XSpreadsheet> currentSheet() {
        adopt(m_model->getCurrentController());
        return m_view.is() ? m_view->getActiveSheet() : Reference<css::sheet::XSpreadsheet>();
    }

    // The same view hands out the same proxy: compared locally, not by asking the office.
    void adopt(const Reference<css::frame::XController>& controller) {
        if (controller.get() != m_controller.get() || !m_view.is()) {
            m_view.set(controller, UNO_QUERY);
            m_controller = controller;
        }
    }

    // What sheetAheadCalls() found.
    struct Ahead {
        bool controllerKnown = false;
        Reference<css::frame::XController> controller;
        Reference<css::sheet::XSpreadsheet> sheet; // of the previous export's view
    };

    Reference<css::frame::XModel> m_model;
    QString m_path;
    QChar m_decimalSeparator;
    CallPool& m_pool;
    bool m_isSpreadsheet = false;
    Reference<css::frame::XController> m_controller;
    Reference<css::sheet::XSpreadsheetView> m_view; // of m_controller
    Ahead m_ahead;
    std::int64_t m_rows = 0;
    std::int64_t m_columns = 0;
    KeptRanges m_keptRanges;
    std::unique_ptr<CalcSheet> m_sheet;
};

// Pipe names go into a UNO connection string, whose "," and ";" separate its parts.
bool isSafePipeName(const QString& pipe) {
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]{1,100}$"));
    return allowed.match(pipe).hasMatch();
}

} // namespace

// The local UNO context that the bridge to the office runs in.
//
// On Debian 12 with LibreOffice 7.4, cppu::defaultBootstrap_InitialComponentContext() reads the
// "unorc" that lies beside libuno_cppuhelper (the office's program folder, reached through this
// program's rpath). That file names only the URE's own types.rdb and leaves the office's types
// (offapi.rdb: desktop, sheets, cells) to URE_MORE_TYPES, which the office's "fundamentalrc"
// defines. The bootstrap reads that file only when the variable URE_BOOTSTRAP points at it (the
// SDK's unoapploader sets it the same way); without it the first call that involves an office
// type crashes the program. So it is set here, before the first bootstrap, unless the
// environment already names one.
Reference<css::uno::XComponentContext> unoLocalContext() {
    // Never destroyed: UNO must outlive every reference that other objects still hold at exit.
    static auto* context = [] {
        if (qEnvironmentVariableIsEmpty("URE_BOOTSTRAP"))
            qputenv("URE_BOOTSTRAP",
                    "vnd.sun.star.pathname:" HEATBENCH_LO_PROGRAM_DIR "/fundamentalrc");
        try {
            return new Reference<css::uno::XComponentContext>(
                cppu::defaultBootstrap_InitialComponentContext());
        } catch (const css::uno::Exception& e) {
            throw WorkbookError(
                QStringLiteral("The LibreOffice runtime (UNO) cannot be started: ") +
                fromOU(e.Message));
        }
    }();
    return *context;
}

struct CalcApplication::Impl {
    OfficeOptions options;
    Reference<css::frame::XDesktop2> desktop;
    qint64 startedPid = 0;
    CallPool pool; // outlives `document`, which calls through it
    // The report of the previous exports, kept until it is found closed, saved under another
    // name or gone with its office.
    std::unique_ptr<CalcDocument> document;
    QString documentFile;  // canonical path of `document`
    bool answered = false; // the office answered during this export: no second check
    bool documentChecked = false; // `document` was found open during this export
    QString documentTitle;

    // The check of the kept document, which is also the check that the office answers.
    bool documentStillOpen() {
        if (!document || !desktop.is())
            return false;
        bool open = false;
        std::exception_ptr error;
        std::vector<std::function<void()>> calls = document->sheetAheadCalls();
        calls.push_back([&] {
            try {
                open = document->currentFile() == documentFile;
            } catch (const css::uno::RuntimeException&) {
            } catch (...) {
                error = std::current_exception();
            }
        });
        pool.runAll(calls);
        if (error)
            std::rethrow_exception(error);
        if (open)
            return true;
        document.reset();
        documentFile.clear();
        return false;
    }

    bool alive() {
        if (!desktop.is())
            return false;
        try {
            desktop->getCurrentComponent();
            return true;
        } catch (const css::uno::RuntimeException&) {
            return false; // the bridge is gone: the office ended or crashed
        }
    }

    void drop() {
        document.reset();
        documentFile.clear();
        desktop.clear();
        answered = false;
        documentChecked = false;
    }

    enum class Attached { Yes, NoAnswer, Hung };

    // One attempt to reach the office on the pipe. A remote call has no time limit of its own
    // and an office that accepted the connection but hangs would block it for ever, so the
    // attempt runs on a thread of its own and is given up (left to end by itself) at the
    // deadline.
    Attached attach(QString* why, const QDeadlineTimer& deadline) {
        struct Attempt {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            Reference<css::frame::XDesktop2> desktop;
            QString why;
        };
        auto attempt = std::make_shared<Attempt>();
        const OUString url = toOU(
            QStringLiteral("uno:pipe,name=%1;urp;StarOffice.ComponentContext").arg(options.pipe));
        // Made here, not on the thread: it sets the environment, and its failure is final.
        const Reference<css::uno::XComponentContext> local = unoLocalContext();
        std::thread([attempt, url, local] {
            Reference<css::frame::XDesktop2> desktop;
            QString why;
            try {
                Reference<css::bridge::XUnoUrlResolver> resolver =
                    css::bridge::UnoUrlResolver::create(local);
                Reference<css::uno::XComponentContext> remote(resolver->resolve(url),
                                                              UNO_QUERY_THROW);
                desktop = css::frame::Desktop::create(remote);
            } catch (const css::uno::Exception& e) {
                // Also while a starting office has opened its pipe but not yet its services.
                why = fromOU(e.Message);
            } catch (const std::exception& e) {
                why = QString::fromUtf8(e.what());
            }
            std::lock_guard lock(attempt->mutex);
            attempt->desktop = desktop;
            attempt->why = why;
            attempt->finished = true;
            attempt->done.notify_all();
        }).detach();
        std::unique_lock lock(attempt->mutex);
        if (!attempt->done.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()),
                                    [&] { return attempt->finished; })) {
            *why = QStringLiteral("the office accepted the connection but did not answer");
            return Attached::Hung;
        }
        desktop = attempt->desktop;
        *why = attempt->why;
        return desktop.is() ? Attached::Yes : Attached::NoAnswer;
    }

    QStringList startArguments() const {
        QStringList args = options.extraArguments;
        if (options.headless)
            args << QStringLiteral("--headless");
        args << QStringLiteral("--norestore") << QStringLiteral("--nologo")
             << QStringLiteral("--accept=pipe,name=%1;urp;").arg(options.pipe);
        return args;
    }

    void start() {
        const QString program = options.program.contains(u'/')
                                    ? options.program
                                    : QStandardPaths::findExecutable(options.program);
        if (program.isEmpty() || !QFileInfo(program).isExecutable())
            throw WorkbookError(QStringLiteral("LibreOffice cannot be started: the program %1 "
                                               "was not found.")
                                    .arg(quoted(options.program)));
        qint64 pid = 0;
        // Detached: the office, with the report open in it, outlives this program.
        if (!QProcess::startDetached(program, startArguments(), QString(), &pid))
            throw WorkbookError(QStringLiteral("LibreOffice cannot be started: %1 did not run.")
                                    .arg(quoted(program)));
        startedPid = pid;
    }

    Reference<css::frame::XModel> findLoaded(const QString& canonicalPath) {
        Reference<css::container::XEnumeration> all = desktop->getComponents()->createEnumeration();
        while (all->hasMoreElements()) {
            Reference<css::frame::XModel> model(all->nextElement(), UNO_QUERY);
            if (!model.is())
                continue;
            const QString url = fromOU(model->getURL());
            if (url.isEmpty())
                continue;
            const QString local = QUrl(url).toLocalFile();
            if (!local.isEmpty() && QFileInfo(local).canonicalFilePath() == canonicalPath)
                return model;
        }
        return nullptr;
    }

    Reference<css::frame::XModel> load(const QString& absolutePath) {
        css::uno::Sequence<css::beans::PropertyValue> properties;
        if (options.headless) {
            properties.realloc(1);
            properties.getArray()[0].Name = OUString("Hidden");
            properties.getArray()[0].Value <<= true;
        }
        const QString url = QUrl::fromLocalFile(absolutePath).toString(QUrl::FullyEncoded);
        Reference<css::lang::XComponent> component =
            desktop->loadComponentFromURL(toOU(url), OUString("_default"), 0, properties);
        return Reference<css::frame::XModel>(component, UNO_QUERY);
    }
};

CalcApplication::CalcApplication(OfficeOptions options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
}

CalcApplication::~CalcApplication() = default;

void CalcApplication::connect() {
    // The bridge writes to the office's pipe from threads of its own; an office that goes away
    // would end the whole program with SIGPIPE on the next write. Ignored, the write fails and
    // the connection is dropped, which the export reports.
    static const bool pipeSignalIgnored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)pipeSignalIgnored;
    if (d->answered && d->desktop.is())
        return;
    if (d->documentStillOpen()) {
        d->answered = true;
        d->documentChecked = true;
        return;
    }
    if (d->alive()) {
        d->answered = true;
        return;
    }
    d->drop();
    if (!isSafePipeName(d->options.pipe))
        throw WorkbookError(QStringLiteral("The office pipe name %1 is not usable: it may hold "
                                           "only letters, digits, '_', '-' and '.'.")
                                .arg(quoted(d->options.pipe)));
    QString why;
    const double seconds = d->options.connectTimeoutMs / 1000.0;
    Impl::Attached attached = d->attach(&why, QDeadlineTimer(d->options.connectTimeoutMs));
    if (attached == Impl::Attached::Yes) {
        d->answered = true;
        return;
    }
    if (attached == Impl::Attached::Hung)
        throw WorkbookError(QStringLiteral("LibreOffice on the pipe %1 did not answer within %2 "
                                           "s: %3.")
                                .arg(quoted(d->options.pipe))
                                .arg(seconds)
                                .arg(why));
    if (!d->options.mayStart)
        throw WorkbookError(QStringLiteral("No LibreOffice listens on the pipe %1, and without a "
                                           "display one started here could not be seen or saved: "
                                           "choose \"file\" as the report application.")
                                .arg(quoted(d->options.pipe)));
    d->start();
    const QDeadlineTimer deadline(d->options.connectTimeoutMs);
    while ((attached = d->attach(&why, deadline)) != Impl::Attached::Yes) {
        if (attached == Impl::Attached::Hung || deadline.hasExpired())
            throw WorkbookError(QStringLiteral("LibreOffice did not answer on the pipe %1 within "
                                               "%2 s of its start: %3")
                                    .arg(quoted(d->options.pipe))
                                    .arg(seconds)
                                    .arg(why));
        // The office takes seconds to start; asking again ten times a second is plenty.
        QThread::msleep(100);
    }
    d->answered = true;
}

bool CalcApplication::hasConnection() const {
    return d->desktop.is();
}

void CalcApplication::setVisible(bool) {
    // The office shows what it loads (unless headless); there is nothing more to show.
}

Workbook& CalcApplication::open(const QString& path) {
    if (path.isEmpty())
        throw WorkbookError(QStringLiteral("Cannot open the workbook: no file name is given."));
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    if (!info.exists())
        throw WorkbookError(QStringLiteral("Cannot open the workbook %1: the file does not exist.")
                                .arg(quoted(absolute)));
    if (!info.isFile())
        throw WorkbookError(
            QStringLiteral("Cannot open the workbook %1: it is not a file.").arg(quoted(absolute)));
    if (!d->desktop.is() || !d->answered)
        connect();
    // Every meter names the same report, export after export: the report checked by connect()
    // is used as it is.
    const QString canonical = info.canonicalFilePath();
    if (d->document && d->documentChecked && d->documentFile == canonical) {
        d->document->setDecimalSeparator(decimalSeparator());
        return *d->document;
    }
    try {
        if (d->document)
            d->document->flush(); // another workbook now: what the previous one got goes first
        Reference<css::frame::XModel> model = d->findLoaded(canonical);
        if (!model.is())
            model = d->load(absolute);
        if (!model.is())
            throw WorkbookError(QStringLiteral("Cannot open the workbook %1: LibreOffice could "
                                               "not load it.")
                                    .arg(quoted(absolute)));
        d->document = std::make_unique<CalcDocument>(model, absolute, decimalSeparator(), d->pool);
        d->documentFile = canonical;
        d->documentChecked = true;
        d->documentTitle = d->document->title();
    } catch (const css::uno::Exception& e) {
        throw WorkbookError(QStringLiteral("Cannot open the workbook %1 in LibreOffice: %2")
                                .arg(quoted(absolute), fromOU(e.Message)));
    }
    return *d->document;
}

void CalcApplication::finishExport() {
    // The next export checks the office and the report again: the operator may have closed
    // either, or saved the report under another name, in between.
    d->answered = false;
    d->documentChecked = false;
    if (d->document) {
        d->document->flush();
        if (!d->options.headless)
            d->document->raise();
    }
}

QString CalcApplication::liveApplicationName() const {
    return QStringLiteral("LibreOffice Calc");
}

QString CalcApplication::liveDocumentTitle() const {
    return d->documentTitle;
}

qint64 CalcApplication::startedOfficePid() const {
    return d->startedPid;
}
