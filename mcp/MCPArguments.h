#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The "arguments" object of one tool call, with the typed readers every tool reads it through. A missing member
// and a JSON null are both absent; each reader throws MCPToolError with its fixed text for a value it refuses.
class MCPArguments {
public:
    QJsonObject values;

    static constexpr double defaultWaitSeconds = 50;
    static constexpr double maximumWaitSeconds = 600;

    std::optional<QString> string(const QString& name) const;
    // Blank (spaces and tabs) counts as missing; anything else comes back exactly as given.
    QString requiredString(const QString& name) const;
    // A whole JSON number below 1e9 in magnitude, or a decimal text (spaces and tabs around it) that fits 64 bits.
    std::optional<qint64> integer(const QString& name) const;
    // A JSON Boolean, or the text true or false in any letter case.
    std::optional<bool> boolean(const QString& name) const;
    // wait_seconds as the waiting tools take it: 50 when absent, below 1 is 0, at most 600.
    double waitSeconds() const;
};
