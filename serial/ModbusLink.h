#pragma once

#include "LineSettings.h"
#include "ModbusProfile.h"
#include "ModbusRtuClient.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The first port's controls, read at each request.
using ModbusPortTexts = FirstPortTexts;

// One meter's read: the slave id from the table, the window's register fields and the type's
// profile (none: the layout that the register count implies).
struct ModbusReadRequest {
    int slave = 0;
    bool holding = false; // function 03, else 04
    QString registerText;
    QString countText;
    std::optional<ModbusProfile> profile;
};

// What one meter answered. Values the profile does not name, or whose read failed, are empty.
struct ModbusReading {
    int slave = 0;
    double mainValue = 0;
    QList<quint16> registers; // the main value's registers as they came
    std::optional<double> flowTemp;
    std::optional<double> returnTemp;
    std::optional<double> deltaT;
    std::optional<double> flow;
    std::optional<QString> serial;
};

// Modbus RTU master on the first serial port, one request in flight at a time, over the client
// that `makeClient` makes at the first request (ModbusRtuClient: QtSerialBus in a library of its
// own); one that cannot be made is a port that cannot be opened.
// The main value's read decides the outcome: a time-out is no answer (the client sends each
// request once: a retry would hide a missing meter and stretch the cycle), an exception or a
// damaged answer is a rejected read, logged in words. A failed read of a further register
// leaves that value empty and is logged; the reading still counts.
//
// The port opens on the first request and stays open until ClosePort; `read` throws LinkError
// for texts the operator must correct (a speed, register or count that is no number, a
// negative time-out), nothing else throws.
class ModbusLink : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultTimeoutMs = 500;
    // The client refuses shorter response time-outs.
    static constexpr int minimumTimeoutMs = 10;
    static constexpr int maxRegisterCount = 125;

    ModbusLink(std::function<ModbusPortTexts()> texts, ModbusClientMaker makeClient,
               QObject* parent = nullptr);
    ~ModbusLink() override;

    bool OpenPort();
    void ClosePort();
    bool connected() const { return m_connected; }

    void read(const ModbusReadRequest& request);
    // STOP: the read in flight is dropped; its answer, if one comes, is not examined.
    void stop();
    // A read that cannot be made as set up (the type's profile is unreadable): logs the line and
    // ends the run as a port that will not open does.
    void refuse(const QString& line);
    bool busy() const { return m_busy; }

signals:
    void logLine(const QString& line);
    void statusText(const QString& text);
    void portListsEnabled(bool enabled);
    void runStopped(); // the port could not be opened for a request
    void readingComplete(const ModbusReading& reading);
    void noAnswer();
    void readRejected();

private:
    struct Step {
        enum class Kind { Main, Unit, FlowTemp, ReturnTemp, DeltaT, Flow, Serial } kind;
        ModbusRegister reg;
        int count = 0;
    };

    void sendStep();
    void onReply(const ModbusAnswer& answer, int generation);
    void finishStep(const QList<quint16>& values);
    void finish();
    void fail(bool noAnswer);
    void onClientError();
    QString errorLine(const ModbusAnswer& answer, int address) const;

    std::function<ModbusPortTexts()> m_texts;
    ModbusClientMaker m_makeClient;
    std::unique_ptr<ModbusRtuClient> m_client; // made at the first open
    bool m_connected = false;
    QString m_openPortText;
    QString m_openError; // of the last open that failed

    QTimer m_noSlaveTimer; // a slave id that cannot be asked: the time-out passes as for silence
    bool m_busy = false;
    int m_generation = 0;
    bool m_bytesSeen = false; // bytes arrived since the current request went out
    int m_slave = 0;
    bool m_holding = false;
    ModbusProfile m_profile;
    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    ModbusReading m_reading;
    std::optional<int> m_powerOfTen;
};

Q_DECLARE_METATYPE(ModbusReadRequest)
Q_DECLARE_METATYPE(ModbusReading)
