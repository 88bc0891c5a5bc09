#include "MeterPanel.h"

#include <QLabel>
#include <QVBoxLayout>

void SetMeterLabels(const QString& text1, const QString& text2, const QString& text3,
                    const QString& text4, const QString& text5, const QString& text6,
                    QLabel* Label1, QLabel* Label2, QLabel* Label3, QLabel* Label4, QLabel* Label5,
                    QLabel* Label6) {
    Label1->setText(QStringLiteral("Serial No: ") + text1);
    Label2->setText(QStringLiteral("Energy, kWh: ") + text2);
    Label3->setText(QStringLiteral("Inlet temp, C: ") + text3);
    Label4->setText(QStringLiteral("Outlet temp, C: ") + text4);
    Label5->setText(QStringLiteral("Delta T, K: ") + text5);
    Label6->setText(QStringLiteral("Flow, l/h: ") + text6);
}

QString panelTemperatureText(const QString& caption) {
    const qsizetype colon = caption.indexOf(u':');
    if (colon < 0 || caption.size() - colon - 1 < 2) {
        return QStringLiteral("N/A");
    }
    return caption.mid(colon + 1);
}

namespace {

QLabel* makeLabel(QWidget* parent, const QString& prefix, int number, int pixelSize, bool bold) {
    auto* label = new QLabel(parent);
    const QString name = prefix + QString::number(number);
    label->setObjectName(name);
    label->setAccessibleDescription(name);
    label->setText(name); // the design-time caption, replaced at start-up
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

} // namespace

MeterPanel::MeterPanel(int number, QWidget* parent) : QWidget(parent), m_number(number) {
    setObjectName(QStringLiteral("MeterPanel%1").arg(number));
    setAccessibleName(QStringLiteral("Meter %1").arg(number));
    setAccessibleDescription(objectName());

    LabelSerial = makeLabel(this, QStringLiteral("LabelSerial"), number, 27, true);
    LabelValue = makeLabel(this, QStringLiteral("LabelValue"), number, 19, true);
    LabelFlow = makeLabel(this, QStringLiteral("LabelFlow"), number, 19, true);
    LabelTempF = makeLabel(this, QStringLiteral("LabelTempF"), number, 16, true);
    LabelTempR = makeLabel(this, QStringLiteral("LabelTempR"), number, 16, true);
    LabelDeltaT = makeLabel(this, QStringLiteral("LabelDeltaT"), number, 16, true);
    // The seventh label is bold only in the first six panels.
    LabelDiff = makeLabel(this, QStringLiteral("LabelDiff"), number, 21, number <= 6);

    QPalette red = LabelTempF->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    LabelTempF->setPalette(red);
    LabelTempR->setForegroundRole(QPalette::Highlight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(1);
    for (QLabel* l :
         {LabelSerial, LabelValue, LabelFlow, LabelTempF, LabelTempR, LabelDeltaT, LabelDiff}) {
        layout->addWidget(l);
    }
    layout->addStretch(1);
}

void MeterPanel::setValues(const QString& serial, const QString& energy, const QString& tempForward,
                           const QString& tempReturn, const QString& deltaT, const QString& flow) {
    SetMeterLabels(serial, energy, tempForward, tempReturn, deltaT, flow, LabelSerial, LabelValue,
                   LabelTempF, LabelTempR, LabelDeltaT, LabelFlow);
}

void MeterPanel::clear() {
    setValues({}, {}, {}, {}, {}, {});
    LabelDiff->clear();
}

QString MeterPanel::forwardTempText() const {
    return panelTemperatureText(LabelTempF->text());
}

QString MeterPanel::returnTempText() const {
    return panelTemperatureText(LabelTempR->text());
}

namespace {

// "N/A" is what a label without a value reads as; it shows as the caption alone.
QString temperatureCaption(const QString& captionWithColon, const QString& text) {
    return captionWithColon + (text == QStringLiteral("N/A") ? QStringLiteral(" ") : text);
}

} // namespace

void MeterPanel::setTemperatureTexts(const QString& forward, const QString& ret) {
    LabelTempF->setText(temperatureCaption(QStringLiteral("Inlet temp, C:"), forward));
    LabelTempR->setText(temperatureCaption(QStringLiteral("Outlet temp, C:"), ret));
}
