#include "MbusLink.h"

#include "IntText.h"
#include "LinkError.h"
#include "LineSettings.h"

namespace {

constexpr qint32 mbusSpeeds[] = {300, 2400, 4800, 9600, 19200, 38400, 115200};

Parity mbusParity(const QString& text) {
    // Exact texts only; anything else ("Even" from an old settings file) keeps the even preset.
    if (text == QLatin1String("NONE"))
        return Parity::None;
    if (text == QLatin1String("ODD"))
        return Parity::Odd;
    if (text == QLatin1String("MARK"))
        return Parity::Mark;
    if (text == QLatin1String("SPACE"))
        return Parity::Space;
    return Parity::Even;
}

constexpr LinePreset mbusLine{mbusSpeeds, 2400, &mbusParity};

} // namespace

MbusLink::MbusLink(CommPort& port, LinkTimer& timer, std::function<MbusPortTexts()> texts,
                   QObject* parent)
    : QObject(parent), port_(port), timer_(timer), texts_(std::move(texts)) {
    connect(&port_, &CommPort::bytesReceived, this, &MbusLink::Comm1RxChar);
    connect(&port_, &CommPort::portFailed, this, &MbusLink::onPortFailed);
    connect(&timer_, &LinkTimer::timeout, this, &MbusLink::Timer1Timer);
}

QByteArray MbusLink::requestFrame(uint8_t address) {
    QByteArray frame(5, '\0');
    frame[0] = char(0x10);
    frame[1] = char(0x7B); // REQ_UD2, frame count bit always set
    frame[2] = char(address);
    frame[3] = char(uint8_t(0x7B + address));
    frame[4] = char(0x16);
    return frame;
}

bool MbusLink::OpenComPort() {
    if (com_connected_)
        return true;
    const MbusPortTexts texts = texts_();
    const QString closedText = texts.port + QLatin1String(" is closed");
    if (!port_.probe(texts.port)) {
        emit statusText(closedText);
        com_connected_ = false;
        return false;
    }
    PortSettings settings = lineSettings(mbusLine, texts.port, texts.speed, texts.parity);
    settings.checkParity = true;
    if (!port_.open(settings)) {
        emit statusText(closedText);
        com_connected_ = false;
        return false;
    }
    emit statusText(openPortStatus(texts.port, texts.speed, texts.parity));
    com_connected_ = true;
    openPortText_ = texts.port;
    port_.purgeReadWrite();
    emit portListsEnabled(false);
    return true;
}

void MbusLink::CloseComPort() {
    if (!com_connected_) {
        emit statusText(texts_().port + QLatin1String(" is closed"));
        return;
    }
    port_.purgeReadWrite();
    const QString closedText = openPortText_ + QLatin1String(" is closed");
    emit statusText(closedText);
    emit logLine(closedText);
    com_connected_ = false;
    port_.close();
    emit portListsEnabled(true);
}

void MbusLink::SendReadCommand(uint8_t address) {
    if (!OpenComPort()) {
        emit logLine(QStringLiteral("Serial port is not opened..."));
        emit logLine(port_.errorString());
        emit runStopped();
        return;
    }
    clearAnswer();
    // Address 255 is the broadcast address: no meter may answer it, so nothing goes out and the
    // no-answer path follows after the time-out.
    if (address != 255) {
        port_.writeBuf(requestFrame(address));
        emit logLine(QStringLiteral("Reading address %1").arg(address));
    }
    const qint32 timeout = intFromText(texts_().timeout).value_or(defaultTimeoutMs);
    if (timeout < 0) {
        timer_.stop();
        throw LinkError(QStringLiteral("Invalid timer interval: %1").arg(timeout));
    }
    timer_.start(timeout);
}

void MbusLink::clearAnswer() {
    comstring_.clear();
    received_ = 0;
    lengthmbus_ = 0;
}

void MbusLink::stopTimer() {
    timer_.stop();
}

void MbusLink::Comm1RxChar() {
    // Read everything even when it is discarded, so a device that keeps sending costs no memory
    // here or in the port's buffer.
    const QByteArray bytes = port_.readText();
    received_ += bytes.size();
    const qsizetype room = maxAnswerBytes - comstring_.size();
    comstring_.append(bytes.constData(), qMin(room, bytes.size()));
}

void MbusLink::Timer1Timer() {
    timer_.stop();
    if (received_ != lengthmbus_) {
        lengthmbus_ = received_;
        timer_.start(quietIntervalMs);
        return;
    }
    if (lengthmbus_ == 0)
        emit noAnswer();
    else if (received_ > comstring_.size())
        emit answerTooLong(comstring_, received_);
    else
        emit answerComplete(comstring_);
}

void MbusLink::onPortFailed() {
    if (!com_connected_)
        return;
    const QString closedText = openPortText_ + QLatin1String(" is closed");
    com_connected_ = false;
    emit statusText(closedText);
    emit logLine(closedText);
    emit portListsEnabled(true);
}
