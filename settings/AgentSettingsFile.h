#pragma once

#include "platform/core/UserError.h"
#include "settings/CodingAgentEntry.h"
#include "settings/JSONTree.h"
#include "settings/SettingsFileIO.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// One coding agent's JSON settings file: where it is, which root member holds its MCP servers and the shape
// of entry it expects. Edits change only the product's entry and keep the rest of the file as it was.
class AgentSettingsFile {
public:
    enum class Style { plain, stdio, local, commandArray };

    // A user-readable reason why the file was left alone.
    class Problem : public UserError {
    public:
        enum class Kind { notJSON, unexpected, unreadable, unwritable };
        Problem(Kind kind, const QString& path, const QString& reason = {});
        Kind kind() const { return m_kind; }
        QString errorDescription() const { return message(); }

    private:
        Kind m_kind;
    };

    // Larger files are refused as not being settings files.
    static constexpr qint64 maxFileSize = SettingsFileIO::maxSize;

    AgentSettingsFile(const QString& file, const QString& key, Style style)
        : m_file(file), m_key(key), m_style(style) {}

    const QString& file() const { return m_file; }
    const QString& key() const { return m_key; }
    Style style() const { return m_style; }

    // Never fails: whatever cannot be read or parsed counts as missing. Without a command it only asks whether
    // an entry object is there.
    CodingAgentEntry entryStatus(const QString& name, const std::optional<QString>& command,
                                 const QStringList& args) const;
    // Adds or replaces the entry when given a command and removes it when not. Throws Problem.
    void setEntry(const QString& name, const std::optional<QString>& command, const QStringList& args) const;

    bool operator==(const AgentSettingsFile&) const = default;

    // An edit that keeps meeting another program's changes between its read and its rename gives up after this
    // many tries.
    static constexpr int maxEditAttempts = 5;

private:
    std::optional<QByteArray> readContents(SettingsFileIO::Identity* identity = nullptr) const;
    // The file's new bytes with the entry changed; nothing when the file stays as it is.
    std::optional<QByteArray> edited(const std::optional<QByteArray>& contents, const QString& name,
                                     const std::optional<QString>& command, const QStringList& args) const;
    bool entryMatches(const JSONTree& entry, const QString& command, const QStringList& args) const;
    JSONTree serverEntry(const QString& command, const QStringList& args) const;

    QString m_file;
    QString m_key;
    Style m_style;
};
