#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Integer from operator text: leading blanks and a sign allowed, nothing after the digits,
// result must fit 32 bits. Empty optional when the text is not such an integer.
std::optional<qint32> intFromText(const QString& text);
std::optional<qint32> intFromText(const QByteArray& text);

// True when the text is an integer by the rule above except that it is too large for 32 bits;
// sign() tells the direction. Lets a limit check treat "99999999999" as above the limit.
bool isOverflowingInt(const QString& text, int* sign = nullptr);
