#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class EngineModel;

// What the per-engine launch-agent writers share: an XML property-list text builder that keeps the key order
// it is given and escapes every value, the rules for the optional values, and the atomic write of the file.
class LaunchAgentWriter {
public:
    LaunchAgentWriter();

    LaunchAgentWriter& key(const QString& name);
    LaunchAgentWriter& string(const QString& value);
    LaunchAgentWriter& boolean(bool value);
    LaunchAgentWriter& integer(qint64 value);
    LaunchAgentWriter& strings(const QStringList& values);
    LaunchAgentWriter& beginDict();
    LaunchAgentWriter& endDict();
    // The whole document (closes the top-level dictionary).
    QByteArray text() const;

    // The label of the record's agent, or empty for a type outside the engine table.
    static QString label(const EngineModel& record);
    static QString plistPath(const EngineModel& record, const QString& label);
    // A configuration file counts only when a regular file exists at the path (a stored button title or a
    // folder adds nothing).
    static bool configFileExists(const QString& configPath);
    // The port in canonical decimal form ("+6379" and "06379" become "6379"); other text is kept as stored.
    static QString canonicalPort(const QString& port);
    // Writes atomically over the agent file; answers whether it worked and, if not, why.
    static bool write(const QString& path, const QByteArray& data, QString* error = nullptr);
    // Writes the agent file; on failure records "Orvane couldn't write its launch agent: ..." for the server and
    // answers nothing, so the start ends instead of running an older command line.
    static std::optional<QString> writeAgent(const EngineModel& record, const QString& label, const QByteArray& data);

    static QString escape(const QString& value);

private:
    void indent();
    QString m_xml;
    int m_depth = 1;
};
