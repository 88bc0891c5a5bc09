#include "PngIconStyle.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QStyleOption>

namespace {

// The picture of one Qt resource, read as PNG and by the PNG reader alone; null when it is not
// there.
QPixmap pngResource(const QString& name) {
    QImageReader reader(QStringLiteral(":/qt-project.org/styles/commonstyle/images/") + name,
                        "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

// The sizes the common style gives each arrow.
QIcon arrowIcon(const QString& stem, const QList<int>& lengths) {
    QIcon icon;
    for (int length : lengths) {
        const QPixmap picture = pngResource(stem + QString::number(length) + QStringLiteral(".png"));
        if (picture.isNull()) {
            return {}; // not as this Qt has it: the style's own way
        }
        icon.addPixmap(picture);
    }
    return icon;
}

} // namespace

QIcon PngIconStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                                 const QWidget* widget) const {
    const bool rtl = option ? option->direction == Qt::RightToLeft : QGuiApplication::isRightToLeft();
    QIcon icon;
    if (standardIcon == SP_ToolBarHorizontalExtensionButton) {
        icon = arrowIcon(rtl ? QStringLiteral("toolbar-ext-h-rtl-") : QStringLiteral("toolbar-ext-h-"),
                         {8, 16, 32});
    } else if (standardIcon == SP_ToolBarVerticalExtensionButton) {
        icon = arrowIcon(QStringLiteral("toolbar-ext-v-"), {5, 10, 20});
    }
    return icon.isNull() ? QProxyStyle::standardIcon(standardIcon, option, widget) : icon;
}
