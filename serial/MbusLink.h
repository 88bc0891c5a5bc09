#pragma once

#include "CommPort.h"
#include "LinkTimer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

// The current texts of the M-Bus port controls (`Combo_com1`, `Combo_speed1`, `Combo_parity1`,
// `Edit_timeout`), read by the link whenever it needs them.
struct MbusPortTexts {
    QString port;
    QString speed;
    QString parity;
    QString timeout;
};

// M-Bus master side of the bench: REQ_UD2 out, the answer collected in `comstring`, the answer
// taken as complete when a check finds no growth (first the answer time-out, then 50 ms quiet
// intervals). The link does not look inside the answer.
//
// The answer buffer holds at most maxAnswerBytes. Bytes beyond it are counted and discarded
// until a check finds the line quiet; such an answer is handed over as too long.
//
// The link listens to its port's receive signal and its timer itself. `OpenComPort` and
// `SendReadCommand` throw LinkError (a speed text that is not an integer, a negative time-out)
// for the caller's error box; nothing else throws.
class MbusLink : public QObject {
    Q_OBJECT
public:
    static constexpr int quietIntervalMs = 50;
    static constexpr int defaultTimeoutMs = 500;
    static constexpr qsizetype maxAnswerBytes = 64 * 1024;

    MbusLink(CommPort& port, LinkTimer& timer, std::function<MbusPortTexts()> texts,
             QObject* parent = nullptr);

    bool OpenComPort();
    void CloseComPort();
    void SendReadCommand(uint8_t address);

    // Empties `comstring` and sets `lengthmbus` to 0 (START, STOP, after an answer is handled).
    void clearAnswer();
    // STOP of a test run stops `Timer1`; an answer arriving later is not examined.
    void stopTimer();

    const QByteArray& comstring() const { return comstring_; }
    // Bytes of the current answer seen by the previous check, discarded ones included.
    qint64 lengthmbus() const { return lengthmbus_; }
    bool com_connected() const { return com_connected_; }

    // The five bytes of REQ_UD2 for one primary address.
    static QByteArray requestFrame(uint8_t address);

public slots:
    void Comm1RxChar();
    // The end-of-answer check: the first steps of `Timer1Timer`.
    void Timer1Timer();

signals:
    void logLine(const QString& line);
    void statusText(const QString& text); // status bar panel 0
    void portListsEnabled(bool enabled);  // `Combo_com1`, `Combo_speed1`, `Combo_parity1`
    void runStopped();                    // the request could not go out: end the test run
    void answerComplete(const QByteArray& answer);
    // More than maxAnswerBytes came before the line went quiet: `head` is what the buffer kept,
    // `receivedBytes` the whole count.
    void answerTooLong(const QByteArray& head, qint64 receivedBytes);
    void noAnswer();

private:
    void onPortFailed();

    CommPort& port_;
    LinkTimer& timer_;
    std::function<MbusPortTexts()> texts_;
    QByteArray comstring_;
    qint64 received_ = 0; // bytes of the current answer, kept or discarded
    qint64 lengthmbus_ = 0;
    bool com_connected_ = false;
    QString openPortText_; // port text at open; the lists stay locked while open
};
