#include "ResultsControls.h"

#include "BenchResults.h"
#include "Dialogs.h"
#include "MainControls.h"
#include "ResultsBrowser.h"
#include "ResultsError.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <utility>

namespace {

OutboxTiming timingOf(int labRetryMs) {
    OutboxTiming timing;
    timing.retryMs = labRetryMs;
    return timing;
}

} // namespace

ResultsControls::ResultsControls(const QString& benchDir, const ResultsSettings& settings,
                                 int labRetryMs, Dialogs& dialogs, QWidget& window,
                                 QStatusBar& statusBar, QMenu& fileMenu, QAction* before)
    : m_benchDir(benchDir), m_settings(settings), m_labRetryMs(labRetryMs), m_dialogs(dialogs),
      m_window(window) {
    m_labStatus = new QLabel(&statusBar);
    m_labStatus->setObjectName(QStringLiteral("LabStatus"));
    m_labStatus->setAccessibleName(QStringLiteral("Lab database"));
    m_labStatus->setVisible(false);
    statusBar.addPermanentWidget(m_labStatus);
    m_action = new QAction(QStringLiteral("Results..."), &window);
    m_action->setObjectName(QStringLiteral("Results1"));
    m_action->setToolTip(QStringLiteral("Browse the results database of this bench or of the laboratory"));
    fileMenu.insertAction(before, m_action);
}

ResultsControls::~ResultsControls() = default;

BenchResults& ResultsControls::results() {
    if (!m_results) {
        m_results = std::make_unique<BenchResults>(m_benchDir, m_settings, timingOf(m_labRetryMs));
        m_results->setOperator(systemUserName());
        m_labStatus->setToolTip(m_results->server() ? m_results->server()->describe() : QString());
        connect(m_results.get(), &BenchResults::logLine, this, &ResultsControls::logLine);
        connect(m_results.get(), &BenchResults::statusChanged, this, [this](const QString& text) {
            m_labStatus->setText(text);
            m_labStatus->setVisible(!text.isEmpty());
        });
        m_results->start();
        emit operatorChanged(); // the system user until someone is chosen
    }
    return *m_results;
}

void ResultsControls::showBrowser() {
    if (!m_browser) {
        m_browser = new ResultsBrowser(results(), m_dialogs, &m_window);
    }
    showInFront(*m_browser);
    m_browser->setSource(m_browser->source());
}

void ResultsControls::askOperator() {
    if (std::exchange(m_operatorAsked, true)) {
        return;
    }
    connect(
        &results(), &BenchResults::operatorChoiceReady, this,
        [this](const OperatorChoice& offer) {
            m_operatorAsked = false;
            runGuarded(m_dialogs, &m_window, [&] { chooseOperator(offer); });
        },
        Qt::SingleShotConnection);
    m_results->askOperatorChoice();
}

void ResultsControls::chooseOperator(const OperatorChoice& offer) {
    const std::optional<QString> chosen =
        m_dialogs.chooseName(&m_window, QStringLiteral("Operator"), QStringLiteral("Who works at this bench?"),
                             offer.names, offer.current);
    try {
        m_results->adoptOperator(chosen ? *chosen : offer.current, chosen.has_value());
    } catch (const ResultsError& e) {
        emit logLine(QStringLiteral("Results database: %1").arg(QString::fromUtf8(e.what())));
    }
    emit operatorChanged();
}
