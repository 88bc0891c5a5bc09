#include "LinkTimer.h"

#include <chrono>
#include <thread>

QtLinkTimer::QtLinkTimer(QObject* parent) : LinkTimer(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &LinkTimer::timeout);
}

void QtLinkTimer::start(int intervalMs) {
    timer_.stop();
    if (intervalMs <= 0)
        return;
    timer_.start(intervalMs);
}

void QtLinkTimer::stop() {
    timer_.stop();
}

bool QtLinkTimer::isActive() const {
    return timer_.isActive();
}

void BlockingPause::pause(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
