// A minimal Qt Widgets window that reports like heatbench's start-up probe: "shown_ms=<epoch
// ms>" at its first paint, "rss_kb=<resident memory>" and "libs=<mapped libraries>" after one
// idle second, then it ends.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The shared libraries mapped into the process, by file name, sorted (as heatbench's probe).
QByteArray mappedLibraries() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> names;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (line.contains('/') && path.contains(".so")) {
            const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
            if (!names.contains(name))
                names << name;
        }
    }
    std::sort(names.begin(), names.end());
    return names.join(',');
}

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            std::fprintf(stderr, "shown_ms=%lld\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            QTimer::singleShot(1000, [] {
                // The figure first, as heatbench's probe takes it.
                const long rss = residentKb();
                std::fprintf(stderr, "rss_kb=%ld\nlibs=%s\n", rss, mappedLibraries().constData());
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("minimal window")));
    window.resize(1024, 700);
    FirstPaint probe;
    window.installEventFilter(&probe);
    window.show();
    return app.exec();
}
