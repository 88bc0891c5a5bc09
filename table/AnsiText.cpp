#include "AnsiText.h"

#include <QStringDecoder>

QString FromAnsi(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return QString();
    }
    // The plain local 8-bit conversion skips a leading byte-order mark.
    QStringDecoder decoder(QStringDecoder::System, QStringDecoder::Flag::Stateless |
                                                       QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}
