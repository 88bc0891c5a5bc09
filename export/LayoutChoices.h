#pragma once

// What the workbook layout dialog decides for the main window: the report's cells, the verdict
// settings and the office to report to. This base gives the values a bench has without the
// dialog (the same ones a settings file without them reads); the dialog overrides each with
// its fields.

#include "VerdictSettings.h"
#include "WorkbookExport.h"

#include <QString>

class LayoutChoices {
public:
    virtual ~LayoutChoices() = default;

    virtual WorkbookLayout workbookLayout() const;
    virtual VerdictSettings verdictSettings() const;
    // The report application's name as the settings file spells it, and the office pipe.
    virtual QString applicationChoice() const;
    virtual QString officePipe() const;
};
