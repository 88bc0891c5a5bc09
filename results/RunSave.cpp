#include "RunSave.h"

#include "BenchCore.h"
#include "BenchResults.h"
#include "MeterTable.h"
#include "ResultVerdicts.h"
#include "ResultsError.h"

#include <QDir>

namespace {

QString saveResults(BenchResults& results, const MeterTable& table, const RunSaveInput& run) {
    const QMap<int, VerdictFigures> byRow =
        verdictFiguresByRow(run.verdicts->rows(), meterResults(table, run.perPulse), run.perPulse, run.passNo);
    try {
        const int added = results.save(table, run.passNo, run.panelTemps,
                                       [&](int row, ResultDraft& d) { completeDraft(d, row, byRow, *run.verdicts); });
        if (added > 0) {
            return QStringLiteral("Stored %1 results in %2.")
                .arg(added)
                .arg(QDir::toNativeSeparators(results.store()->path()));
        }
    } catch (const ResultsError& e) {
        return QStringLiteral("Results database: %1").arg(QString::fromUtf8(e.what()));
    }
    return QString();
}

} // namespace

QStringList saveRun(const QString& benchDir, MeterTable& table, BenchResults* results,
                    const RunSaveInput& run) {
    QStringList log;
    const QString archive = ArchivePath(benchDir);
    const ArchiveSaveResult saved = saveLocalOnly(archive, table, run.panelTemps, run.passNo);
    if (!saved.logLine.isEmpty()) {
        log << saved.logLine;
    } else {
        table.markResultsSaved();
        log << QStringLiteral("Saved %1 records (pass %2) to %3.")
                   .arg(saved.recordsWritten)
                   .arg(run.passNo)
                   .arg(QDir::toNativeSeparators(archive));
    }
    if (results && results->available()) {
        if (const QString line = saveResults(*results, table, run); !line.isEmpty()) {
            log << line;
        }
    }
    return log;
}

QStringList saveBenchRun(const QString& benchDir, BenchCore& core, BenchResults* results,
                         int passNo, PanelTempsFn panelTemps, const VerdictSettings& perPulse) {
    return saveRun(benchDir, core.table(), results,
                   RunSaveInput{passNo, std::move(panelTemps), &core.verdicts(), perPulse});
}
