/*
 * Builds property-list XML as one growing string, where each value call appends at the current
 * depth and returns the writer so that calls can be chained. The caller keeps the balance: a key
 * comes before its value, and every beginDict needs its endDict before text is taken. The static
 * helpers settle the label, path and port and put the bytes on disk through write, which
 * writeAgent wraps to record a failure for the server.
 */
#include "control/LaunchAgentWriter.h"

#include "control/EngineDiagnostics.h"
#include "control/EngineTable.h"
#include "platform/fs/FileSystem.h"
#include "records/EngineModel.h"

#include <QFileInfo>

LaunchAgentWriter::LaunchAgentWriter()
{
    // The top-level dictionary is opened here, which is why m_depth starts at 1 and text adds the
    // closing tags.
    m_xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n<dict>\n");
}

void LaunchAgentWriter::indent()
{
    m_xml += QString(m_depth, QLatin1Char('\t'));
}

LaunchAgentWriter& LaunchAgentWriter::key(const QString& name)
{
    indent();
    m_xml += QStringLiteral("<key>") + escape(name) + QStringLiteral("</key>\n");
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::string(const QString& value)
{
    indent();
    m_xml += QStringLiteral("<string>") + escape(value) + QStringLiteral("</string>\n");
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::boolean(bool value)
{
    indent();
    m_xml += value ? QStringLiteral("<true/>\n") : QStringLiteral("<false/>\n");
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::integer(qint64 value)
{
    indent();
    m_xml += QStringLiteral("<integer>%1</integer>\n").arg(value);
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::strings(const QStringList& values)
{
    indent();
    m_xml += QStringLiteral("<array>\n");
    ++m_depth;
    for (const QString& v : values)
        string(v);
    // Lowered before the closing tag is indented, so that it lines up with its opening tag.
    --m_depth;
    indent();
    m_xml += QStringLiteral("</array>\n");
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::beginDict()
{
    indent();
    m_xml += QStringLiteral("<dict>\n");
    ++m_depth;
    return *this;
}

LaunchAgentWriter& LaunchAgentWriter::endDict()
{
    --m_depth;
    indent();
    m_xml += QStringLiteral("</dict>\n");
    return *this;
}

QByteArray LaunchAgentWriter::text() const
{
    // The closing tags go onto a copy, so m_xml stays open and text can be called again.
    return (m_xml + QStringLiteral("</dict>\n</plist>\n")).toUtf8();
}

// Makes a single pass over the input, so the ampersands it inserts are not escaped again: R&D
// becomes R&amp;D.
QString LaunchAgentWriter::escape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '&':
            out += QStringLiteral("&amp;");
            break;
        case '<':
            out += QStringLiteral("&lt;");
            break;
        case '>':
            out += QStringLiteral("&gt;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString LaunchAgentWriter::label(const EngineModel& record)
{
    return EngineTable::agentLabel(record).value_or(QString());
}

QString LaunchAgentWriter::plistPath(const EngineModel& record, const QString& label)
{
    return record.dbPath + QLatin1Char('/') + label + QStringLiteral(".plist");
}

bool LaunchAgentWriter::configFileExists(const QString& configPath)
{
    if (configPath.isEmpty())
        return false;
    const QFileInfo info(configPath);
    return info.exists() && info.isFile();
}

QString LaunchAgentWriter::canonicalPort(const QString& port)
{
    bool ok = false;
    const int value = port.toInt(&ok, 10);
    // Text that is not a number from 1 to 65535 goes back untouched: 0 and 70000 stay as they are.
    if (!ok || value < 1 || value > 65535)
        return port;
    return QString::number(value);
}

bool LaunchAgentWriter::write(const QString& path, const QByteArray& data, QString* error)
{
    const auto written = FileSystem::atomicWrite(path, data, 0644);
    if (!written.ok() && error)
        *error = written.error().message();
    return written.ok();
}

std::optional<QString> LaunchAgentWriter::writeAgent(const EngineModel& record, const QString& label, const QByteArray& data)
{
    QString error;
    // The empty label is tested first, so write never runs with a path ending in /.plist; error is
    // then still empty and the fixed text is used.
    if (label.isEmpty() || !write(plistPath(record, label), data, &error)) {
        EngineDiagnostics::recordFailure(record, QStringLiteral("Orvane couldn't write its launch agent: ")
                                                     + (label.isEmpty() ? QStringLiteral("the engine type is unknown") : error));
        return std::nullopt;
    }
    return label;
}
