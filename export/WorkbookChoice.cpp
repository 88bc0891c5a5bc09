#include "WorkbookChoice.h"

#include <QGuiApplication>
#include <QStandardPaths>

bool UseLiveOffice(const QString& application, bool officeCanBeShown) {
    const QString choice = application.trimmed().toLower();
    if (choice == QLatin1String("calc"))
        return true;
    if (choice == QLatin1String("file"))
        return false;
    return officeCanBeShown;
}

bool DisplayAvailable() {
    // A window system that draws nowhere (tests, --platform offscreen) shows no office either.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool OfficeCanBeShown() {
    return DisplayAvailable() &&
           !QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty();
}
