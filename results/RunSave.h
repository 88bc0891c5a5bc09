#pragma once

// "Save local only": the table's records appended to the bench's msrs.dat, and the run's
// results (with their verdicts) into the bench's results database, each reported in the log.

#include "Archive.h"
#include "MeterError.h"

#include <QStringList>

class BenchCore;
class BenchResults;
class MeterTable;
class TableVerdicts;

struct RunSaveInput {
    int passNo = 1;
    PanelTempsFn panelTemps;
    const TableVerdicts* verdicts = nullptr; // the rows' verdicts and telegram identities
    VerdictSettings perPulse;                // the per-pulse verdict's settings
};

// Appends to ArchivePath(benchDir); a successful append marks the table's results saved. The
// results database (`results`, when there is one and it is open) stores what it has not yet.
// Returns the log's lines; a failure is one of them, never an exception.
QStringList saveRun(const QString& benchDir, MeterTable& table, BenchResults* results,
                    const RunSaveInput& run);

// The same for the bench's table with the rows' verdicts the core keeps; the window gives the
// chosen test point, its panels' temperature texts and the per-pulse verdict's settings.
QStringList saveBenchRun(const QString& benchDir, BenchCore& core, BenchResults* results,
                         int passNo, PanelTempsFn panelTemps, const VerdictSettings& perPulse);
