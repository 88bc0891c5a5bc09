#include "AnsiText.h"

#include <QStringDecoder>
#include <algorithm>
#include <iterator>

namespace {

// Windows-1251, bytes 0x80 to 0xFF.
constexpr char16_t kHigh[128] = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    // 0x90; 0x98 is unassigned in the code page and reads as the C1 control U+0098
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, //
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    // 0xC0 to 0xFF: А to я in alphabetical order
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

QString fromUtf8KeepingBom(QByteArrayView bytes) {
    // The plain conversion drops a leading byte-order mark.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace

void Utf8Check::feed(QByteArrayView bytes) {
    for (const char ch : bytes) {
        if (m_bad) {
            return;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (m_need > 0) {
            if (c < m_lo || c > m_hi) {
                m_bad = true;
                return;
            }
            m_lo = 0x80;
            m_hi = 0xBF;
            --m_need;
            continue;
        }
        if (c < 0x80) {
            continue;
        }
        // The bounds of the second byte exclude overlong forms, surrogates and code points
        // above U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            m_need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            m_need = 2;
            if (c == 0xE0) {
                m_lo = 0xA0;
            } else if (c == 0xED) {
                m_hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            m_need = 3;
            if (c == 0xF0) {
                m_lo = 0x90;
            } else if (c == 0xF4) {
                m_hi = 0x8F;
            }
        } else {
            m_bad = true;
        }
    }
}

bool isUtf8(QByteArrayView bytes) {
    Utf8Check check;
    check.feed(bytes);
    return check.valid();
}

QString fromWindows1251(QByteArrayView bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        *out++ = c < 0x80 ? QChar(c) : QChar(kHigh[c - 0x80]);
    }
    return text;
}

void appendWindows1251AsUtf8(std::string& out, QByteArrayView bytes) {
    // Every character of the code page lies in the Basic Multilingual Plane: at most three bytes
    // of UTF-8 for each byte.
    const std::size_t start = out.size();
    out.resize(start + 3 * static_cast<std::size_t>(bytes.size()));
    char* p = out.data() + start;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const char16_t u = c < 0x80 ? c : kHigh[c - 0x80];
        if (u < 0x80) {
            *p++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *p++ = static_cast<char>(0xC0 | (u >> 6));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            *p++ = static_cast<char>(0xE0 | (u >> 12));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::optional<QByteArray> toWindows1251(QStringView text) {
    QByteArray bytes(text.size(), Qt::Uninitialized);
    char* out = bytes.data();
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80) {
            *out++ = static_cast<char>(u);
            continue;
        }
        const auto* found = std::find(std::begin(kHigh), std::end(kHigh), u);
        if (found == std::end(kHigh)) {
            return std::nullopt;
        }
        *out++ = static_cast<char>(0x80 + (found - std::begin(kHigh)));
    }
    return bytes;
}

QString decodeText(QByteArrayView bytes, TextEncoding encoding) {
    if (bytes.isEmpty()) {
        return QString();
    }
    return encoding == TextEncoding::Utf8 ? fromUtf8KeepingBom(bytes) : fromWindows1251(bytes);
}

TextEncoding EncodingOf(QByteArrayView bytes) {
    return isUtf8(bytes) ? TextEncoding::Utf8 : TextEncoding::Windows1251;
}

QString fromAnsi(QByteArrayView bytes) {
    return decodeText(bytes, EncodingOf(bytes));
}
