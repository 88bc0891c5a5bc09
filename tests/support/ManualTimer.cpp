#include "ManualTimer.h"

void ManualTimer::start(int intervalMs) {
    starts.append(intervalMs);
    interval_ = intervalMs;
    active_ = intervalMs > 0;
}

bool ManualTimer::fire() {
    if (!active_)
        return false;
    active_ = false; // one-shot: the handler re-arms it
    emit timeout();
    return true;
}
