// The main window's part of the results database (ResultsControls): the operator in the title
// bar, the passes of the run into the journal and the results browser.
#include "AfterFirstPaint.h"
#include "BenchResults.h"
#include "Dialogs.h"
#include "ResultsControls.h"
#include "TForm1.h"
#include "WindowTitle.h"
#include "ui_TForm1.h"

void TForm1::showTitle() {
    const bool known = m_results && m_results->opened();
    setWindowTitle(benchWindowTitle(m_env.appDir, known ? m_results->results().operatorName() : QString()));
}

void TForm1::setupResults(const ResultsSettings& settings) {
    m_results = std::make_unique<ResultsControls>(m_env.appDir, settings, m_env.labRetryMs, *m_env.dialogs,
                                                  *this, *m_ui->StatusBar1, *m_ui->File1, m_ui->ExportResults1);
    connect(m_results.get(), &ResultsControls::logLine, this, &TForm1::Log);
    connect(m_results.get(), &ResultsControls::operatorChanged, this, &TForm1::showTitle);
    connect(m_results->action(), &QAction::triggered, this,
            [this] { runGuarded(*m_env.dialogs, this, [this] { Results1Click(); }); });
    showTitle();
    afterFirstPaint(*this, [this] { m_results->results(); });
}

BenchResults* TForm1::benchResults() {
    return m_results ? &m_results->results() : nullptr;
}
QAction* TForm1::resultsAction() const {
    return m_results->action();
}
ResultsBrowser* TForm1::resultsBrowser() const {
    return m_results->browser();
}
QLabel* TForm1::labStatus() const {
    return m_results->labStatus();
}

void TForm1::askOperator() {
    m_results->askOperator();
}

void TForm1::Results1Click() {
    m_results->showBrowser();
}
