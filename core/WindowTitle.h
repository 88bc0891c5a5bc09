#pragma once

// The main window's title: the program, the bench folder it works in and, once the results
// database has named one, the operator at the bench.

#include <QString>

// `operatorName` is empty while no operator is known; the folder is shown in the platform's
// own spelling.
QString benchWindowTitle(const QString& benchFolder, const QString& operatorName);
