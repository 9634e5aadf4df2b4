#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

#include <optional>

// The few system symbols the windows and the status item show, drawn in code by name in one colour; an unknown
// name gives nothing, so callers keep their fallback.
namespace SystemSymbols {

std::optional<QPixmap> symbolImage(const QString& name, const QColor& color, int pointSize, qreal devicePixelRatio = 1);

} // namespace SystemSymbols
