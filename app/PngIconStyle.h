#pragma once

// The application's style with the menu bar's extension arrows read by Qt's built-in PNG reader.
// The style's own way of adding a picture to an icon asks every image format plugin whether it
// reads the file, which loads the GIF, ICO and JPEG plugins (and libjpeg) into a window that
// shows no picture of theirs. The arrows are the same pictures, from Qt's own resources.

#include <QProxyStyle>

class PngIconStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
