#pragma once
// A small meter table for export tests: meter n has serial "S<n>", type "T<n>", and its other
// columns hold "<column>:<n>", so every written cell shows where its text came from.

#include "WorkbookExport.h"

#include <map>
#include <utility>

struct MeterTableFixture {
    int meters = 2;
    std::map<std::pair<int, int>, QString> overrides; // (row, column) -> text
    WorkbookLayout layout{"B4", "C5", "L7", "9", "", "-"};
    QString path = "/reports/report.xlsx";
    int layoutReads = 0;
    int pathReads = 0;

    QString cell(int row, int column) const {
        if (auto it = overrides.find({row, column}); it != overrides.end())
            return it->second;
        if (column == 0)
            return QStringLiteral("S%1").arg(row);
        if (column == 2)
            return QStringLiteral("T%1").arg(row);
        return QStringLiteral("%1:%2").arg(column).arg(row);
    }

    // Panels 7 and 8 have no temperature labels; the window answers "N/A" for them.
    static QString forward(int n) {
        return n > 6 ? QStringLiteral("N/A") : QStringLiteral("in%1").arg(n);
    }
    static QString back(int n) {
        return n > 6 ? QStringLiteral("N/A") : QStringLiteral("out%1").arg(n);
    }

    ExportSource source() {
        return ExportSource{
            [this] { return meters + 1; },
            [this](int row, int column) { return cell(row, column); },
            &MeterTableFixture::forward,
            &MeterTableFixture::back,
            [this] {
                ++layoutReads;
                return layout;
            },
            [this] {
                ++pathReads;
                return path;
            },
            [] { return 19; },
        };
    }
};
