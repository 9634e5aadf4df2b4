#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The images of the server lists and menus: engine logos named "<lower-cased type>Logo" (a PNG of that name in
// the bundle's resources, else a drawn badge), the three status dots and the network image of Homebrew rows.
// Main thread only; images are made once and kept.
class EngineImages {
public:
    static QIcon logo(const QString& name);
    static QIcon homebrew();

    // The names the status images go by; the start/stop button carries one in its "statusImage" property.
    static constexpr const char* available = "available";
    static constexpr const char* partiallyAvailable = "partiallyAvailable";
    static constexpr const char* unavailable = "unavailable";
    static QIcon status(const QString& name);

    // The colour of positive states ("Start on Login", the running dot).
    static QColor systemGreen() { return QColor(52, 199, 89); }
};
