#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>
#include <string>

// 8-bit texts of the bench's files (settings values, meter list, archive fields). Benches that
// ran the Windows program wrote them in the Windows-1251 code page; this program writes UTF-8.
// A text reads as UTF-8 when its bytes are well-formed UTF-8, else as Windows-1251. The code
// page is a table of its own, so no result depends on the machine's locale.

enum class TextEncoding { Utf8, Windows1251 };

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut
// short at the end.
bool isUtf8(QByteArrayView bytes);

// The same check over a stream read in pieces; a character may straddle two pieces.
class Utf8Check {
public:
    void feed(QByteArrayView bytes);
    // Everything fed so far is well-formed; a character still open counts as not well-formed.
    bool valid() const { return !m_bad && m_need == 0; }
    // A byte that no continuation can make well-formed has been seen.
    bool failed() const { return m_bad; }

private:
    int m_need = 0; // continuation bytes still due
    unsigned char m_lo = 0x80;
    unsigned char m_hi = 0xBF;
    bool m_bad = false;
};

// Every byte has a character: 0x98, which the code page leaves unassigned, reads as U+0098 (as
// Windows reads it), so any byte string survives a read and a write unchanged.
QString fromWindows1251(QByteArrayView bytes);
// The same text in UTF-8, appended to `out`: fromWindows1251(bytes).toStdString() without the
// QString between.
void appendWindows1251AsUtf8(std::string& out, QByteArrayView bytes);
// None when a character has no Windows-1251 byte.
std::optional<QByteArray> toWindows1251(QStringView text);

QString decodeText(QByteArrayView bytes, TextEncoding encoding);
// UTF-8 when valid, else Windows-1251 (the encoding of `bytes` alone). Bytes that look like a
// byte-order mark are text like any other: they read as U+FEFF and are never dropped.
QString fromAnsi(QByteArrayView bytes);
TextEncoding EncodingOf(QByteArrayView bytes);
