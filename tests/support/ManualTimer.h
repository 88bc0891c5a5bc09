#pragma once

#include "LinkTimer.h"

#include <QList>

// Timer double: the test fires it. Follows the real timer's rule that an interval of 0 does
// not run.
class ManualTimer : public LinkTimer {
    Q_OBJECT
public:
    using LinkTimer::LinkTimer;

    void start(int intervalMs) override;
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }

    int interval() const { return interval_; }
    QList<int> starts; // every interval passed to start(), in order

    // Emits timeout when running; false (and nothing happens) when it is off.
    bool fire();

private:
    bool active_ = false;
    int interval_ = 0;
};
