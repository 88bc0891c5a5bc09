#include "LinkTimer.h"

#include <QSignalSpy>
#include <QTest>

// The real timer: one-shot, and an interval of 0 does not run.
class TestLinkTimer : public QObject {
    Q_OBJECT
private slots:
    void firesOnceAfterTheInterval() {
        QtLinkTimer timer;
        QSignalSpy spy(&timer, &LinkTimer::timeout);
        timer.start(5);
        QVERIFY(timer.isActive());
        QVERIFY2(spy.wait(2000), "timeout of a 5 ms link timer");
        QVERIFY(!timer.isActive());
        QCOMPARE(spy.count(), 1);
    }
    void zeroIntervalNeverStartsAndStopsARunningTimer() {
        QtLinkTimer timer;
        timer.start(10000);
        timer.start(0);
        QVERIFY(!timer.isActive());
    }
    void stopCancels() {
        QtLinkTimer timer;
        timer.start(10000);
        timer.stop();
        QVERIFY(!timer.isActive());
    }
};

QTEST_GUILESS_MAIN(TestLinkTimer)
#include "tst_LinkTimer.moc"
