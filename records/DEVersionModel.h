#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// One installable engine version of the versions catalog.
class DEVersionModel {
public:
    QString source;
    QString version;
    QString minimumSystemVersion;
    QString archs; // "ARM", "Intel" or "Intel | ARM"
    std::optional<QString> checksum;

    // Strict: the four required members must be texts; Checksum may be missing or null, else it must be text.
    // Other members are ignored.
    static std::optional<DEVersionModel> decode(const QJsonValue& value);
    // A JSON object with the members in the catalog's order, Checksum only when present.
    QByteArray encode() const;
    QJsonObject toJSONObject() const;

    // A version text that can name a folder: one path component of letters, digits, ".", "_" and "-".
    static bool isSafeFolderName(const QString& version);

    bool operator==(const DEVersionModel&) const = default;
};
