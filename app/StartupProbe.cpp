#include "StartupProbe.h"

#include "MeterTable.h"
#include "ReadCycle.h"
#include "TForm1.h"
#include "ui_TForm1.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>

namespace {

long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

// The shared libraries mapped into the process, by file name, sorted.
QByteArray mappedLibraries() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<QByteArray> names;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (line.contains('/') && path.contains(".so")) {
            const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
            if (!names.contains(name)) {
                names << name;
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names.join(',');
}

} // namespace

bool StartupProbe::requested() {
    return qEnvironmentVariableIsSet("HEATBENCH_PROBE") ||
           !qEnvironmentVariableIsEmpty("HEATBENCH_GRAB") ||
           !qEnvironmentVariableIsEmpty("HEATBENCH_DEMO_METERS");
}

StartupProbe* StartupProbe::attachIfRequested(QWidget* window) {
    if (!requested()) {
        return nullptr;
    }
    const bool probe = qEnvironmentVariableIsSet("HEATBENCH_PROBE");
    const QString grab = qEnvironmentVariable("HEATBENCH_GRAB");
    const QString demo = qEnvironmentVariable("HEATBENCH_DEMO_METERS");
    auto* p = new StartupProbe(window);
    p->m_probe = probe;
    p->m_grabPath = grab;
    p->m_demoMeters = demo;
    bool ok = false;
    const int quitAfter = qEnvironmentVariableIntValue("HEATBENCH_QUIT_AFTER_MS", &ok);
    if (ok) {
        p->m_quitAfterMs = quitAfter;
    }
    window->installEventFilter(p);
    return p;
}

StartupProbe::StartupProbe(QWidget* window) : QObject(window), m_window(window) {
}

bool StartupProbe::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Paint && !m_seen) {
        m_seen = true;
        if (m_probe) {
            std::fprintf(stderr, "shown_ms=%lld\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
        }
        QTimer::singleShot(m_quitAfterMs, this, &StartupProbe::afterShown);
        if (!m_demoMeters.isEmpty()) {
            QTimer::singleShot(0, this, &StartupProbe::startDemoRun);
        }
    }
    return QObject::eventFilter(watched, event);
}

void StartupProbe::startDemoRun() {
    auto* form = qobject_cast<TForm1*>(m_window);
    if (!form) {
        return;
    }
    try {
        form->meterTable().loadFromFile(m_demoMeters);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo run: %s\n", e.what());
        return;
    }
    form->ui().Butt_start->click();
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &StartupProbe::checkDemoRun);
    poll->start(200);
}

void StartupProbe::checkDemoRun() {
    auto* form = qobject_cast<TForm1*>(m_window);
    const int rows = form->meterTable().gridRowCount();
    for (int row = 1; row < rows; ++row) {
        if (!form->readCycle().rowFinished(row)) {
            return;
        }
    }
    if (!m_done) {
        m_done = true;
        // The last answer's panel and log line are painted before the picture is taken.
        QTimer::singleShot(700, this, &StartupProbe::afterShown);
    }
}

void StartupProbe::afterShown() {
    if (m_closed) {
        return; // the demo run finished before the time limit
    }
    m_closed = true;
    if (!m_grabPath.isEmpty() && !m_window->grab().save(m_grabPath)) {
        std::fprintf(stderr, "grab failed: %s\n", qPrintable(m_grabPath));
    }
    if (m_probe) {
        // The figure first: reading the list of libraries takes memory of its own.
        const long rss = residentKb();
        std::fprintf(stderr, "rss_kb=%ld\nlibs=%s\n", rss, mappedLibraries().constData());
    }
    m_window->close();
}
