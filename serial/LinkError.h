#pragma once

#include <QString>
#include <stdexcept>

// An error that ends the operator's operation; its text is shown as it stands in the error box.
class LinkError : public std::runtime_error {
public:
    explicit LinkError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};
