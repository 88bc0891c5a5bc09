#include "WindowTitle.h"

#include <QDir>

QString benchWindowTitle(const QString& benchFolder, const QString& operatorName) {
    const QString separator = QStringLiteral(" \u2014 ");
    QString title = QStringLiteral("heatbench") + separator + QDir::toNativeSeparators(benchFolder);
    if (!operatorName.isEmpty()) {
        title += separator + operatorName;
    }
    return title;
}
