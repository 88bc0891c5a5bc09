#pragma once

// The main window's part of the results database: the bench's results (made from the settings
// file's keys, opened at their first use so that the window's first paint does not wait for
// the database), the lab server's state at the right of the status bar, File > "Results..." and
// its browser (made at its first use), and the question who works at the bench.

#include "BenchResults.h"

#include <QObject>
#include <memory>

class Dialogs;
class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QWidget;
class ResultsBrowser;
struct OperatorChoice;

class ResultsControls : public QObject {
    Q_OBJECT
public:
    // The action goes into `fileMenu` before `before`; the browser and the questions belong to
    // `window`, which outlives this. Connect logLine before the first results().
    ResultsControls(const QString& benchDir, const ResultsSettings& settings, int labRetryMs,
                    Dialogs& dialogs, QWidget& window, QStatusBar& statusBar, QMenu& fileMenu,
                    QAction* before);
    ~ResultsControls() override;

    // The bench's results, opened (results.db, the sender) at the first call; what went wrong
    // there is said through logLine.
    BenchResults& results();
    bool opened() const { return m_results != nullptr; }
    // A pass shown on the panels, into the run's journal (results.db opened if it is not yet).
    void record(const PassObservation& observation) { results().journal().record(observation); }
    QAction* action() const { return m_action; }
    QLabel* labStatus() const { return m_labStatus; }
    ResultsBrowser* browser() const { return m_browser; }

    // Shows the browser in front, on the source it showed last, read afresh.
    void showBrowser();
    // Returns at once: the laboratory's list is asked off the window's thread, and the question
    // comes with its names or, failing them, the bench's own. Asked once at a time.
    void askOperator();

signals:
    void logLine(const QString& line);
    void operatorChanged();

private:
    void chooseOperator(const OperatorChoice& offer);

    const QString m_benchDir;
    const ResultsSettings m_settings;
    const int m_labRetryMs;
    Dialogs& m_dialogs;
    QWidget& m_window;
    std::unique_ptr<BenchResults> m_results;
    QAction* m_action = nullptr;
    QLabel* m_labStatus = nullptr;
    ResultsBrowser* m_browser = nullptr;
    bool m_operatorAsked = false; // the question waits for the laboratory's list
};
