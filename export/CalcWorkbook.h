#pragma once
// The live backend of the workbook operations: LibreOffice Calc over UNO. The export writes into
// the document open in a running office, pass after pass; the office, not this program, saves.
//
// The office is reached on a named pipe. Connecting attaches to the office listening there or
// starts one (`soffice --accept=...`) and waits for it, at most `connectTimeoutMs`. The
// connection is kept; when the office has gone away, the next connect attaches to or starts
// a new one. Nothing here ever saves, closes or quits.
//
// A remote call costs far more than the cells it carries. The report is kept from one export
// to the next; each export checks it once (which is also the check that the office answers),
// looks its active sheet up once, and writes the cells when it ends: each block of written
// cells with one call, where a block may reach over empty cells but never over one that holds
// anything. Calls that do not wait for each other go out together, on threads kept for them.

#include "Workbook.h"

#include <QStringList>
#include <memory>

struct OfficeOptions {
    QString pipe = QStringLiteral("heatbench");  // settings key "OfficePipe"
    QString program = QStringLiteral("soffice"); // started when no office listens on the pipe
    QStringList extraArguments;                  // e.g. a private -env:UserInstallation=
    // An office without a display (started --headless) cannot show a document: it is started
    // so, and documents are loaded hidden (loading one visibly there crashes the office).
    bool headless = false;
    // Without a display nobody could see or save what a started office holds: then only an
    // office already listening on the pipe is used.
    bool mayStart = true;
    int connectTimeoutMs = 30000;
};

class CalcApplication : public WorkbookApplication {
public:
    explicit CalcApplication(OfficeOptions options);
    ~CalcApplication() override; // leaves the office running

    void connect() override;
    bool hasConnection() const override;
    void setVisible(bool visible) override;
    // A document already loaded from this file (with its unsaved cells) is used as it is;
    // otherwise the file is loaded into the office.
    Workbook& open(const QString& path) override;
    // Brings the office's window with the report to the front (an office with a display), so
    // that the operator sees the cells just written.
    void finishExport() override;
    QString liveApplicationName() const override;
    QString liveDocumentTitle() const override;

    // The process id of the office this object started last, or 0 when it attached to one.
    qint64 startedOfficePid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
