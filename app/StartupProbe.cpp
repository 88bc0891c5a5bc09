#include "StartupProbe.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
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

} // namespace

StartupProbe* StartupProbe::attachIfRequested(QWidget* window) {
    const bool probe = qEnvironmentVariableIsSet("HEATBENCH_PROBE");
    const QString grab = qEnvironmentVariable("HEATBENCH_GRAB");
    if (!probe && grab.isEmpty()) {
        return nullptr;
    }
    auto* p = new StartupProbe(window);
    p->m_probe = probe;
    p->m_grabPath = grab;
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
    }
    return QObject::eventFilter(watched, event);
}

void StartupProbe::afterShown() {
    if (!m_grabPath.isEmpty() && !m_window->grab().save(m_grabPath)) {
        std::fprintf(stderr, "grab failed: %s\n", qPrintable(m_grabPath));
    }
    if (m_probe) {
        std::fprintf(stderr, "rss_kb=%ld\n", residentKb());
    }
    m_window->close();
}
