#pragma once
// Which backend writes the report: the live office ("calc"), the workbook file ("file"), or
// "auto": the live office when it can be shown on this desktop, else the file.

#include <QString>

// True for "calc"; false for "file"; for "auto" (and any other text, letter case ignored)
// `officeCanBeShown`.
bool UseLiveOffice(const QString& application, bool officeCanBeShown);

// An X11 or Wayland display is named in the environment, and this program does not run on a
// window system that draws nowhere.
bool DisplayAvailable();

// `soffice` is on the PATH and a display is available.
bool OfficeCanBeShown();
