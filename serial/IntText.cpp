#include "IntText.h"

namespace {

// Splits "  -0042" into sign and digit run; false for anything else.
bool splitInteger(const QByteArray& text, bool* negative, QByteArray* digits) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        *negative = text[i] == '-';
        ++i;
    }
    const qsizetype first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == first || i != text.size())
        return false;
    *digits = text.mid(first);
    return true;
}

} // namespace

std::optional<qint32> intFromText(const QByteArray& text) {
    bool negative = false;
    QByteArray digits;
    if (!splitInteger(text, &negative, &digits))
        return std::nullopt;
    qint64 value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > qint64(1) << 31)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return static_cast<qint32>(value);
}

std::optional<qint32> intFromText(const QString& text) {
    return intFromText(text.toLatin1());
}

bool isOverflowingInt(const QString& text, int* sign) {
    bool negative = false;
    QByteArray digits;
    const QByteArray latin = text.toLatin1();
    if (!splitInteger(latin, &negative, &digits) || intFromText(latin))
        return false;
    if (sign)
        *sign = negative ? -1 : 1;
    return true;
}
