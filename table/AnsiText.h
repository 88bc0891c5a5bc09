#pragma once

#include <QByteArrayView>
#include <QString>

// Text of the 8-bit files (meter list, archive) in the local code page. Bytes that look like a
// byte-order mark are text like any other: they read as U+FEFF and are never dropped, so a
// field keeps every character that stands in the file.
QString FromAnsi(QByteArrayView bytes);
