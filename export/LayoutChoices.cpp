#include "LayoutChoices.h"

#include "Settings.h"

WorkbookLayout LayoutChoices::workbookLayout() const {
    return fallbackWorkbookLayout();
}

VerdictSettings LayoutChoices::verdictSettings() const {
    return VerdictSettings();
}

QString LayoutChoices::applicationChoice() const {
    return defaultLayoutSettings().application;
}

QString LayoutChoices::officePipe() const {
    return defaultLayoutSettings().officePipe;
}
