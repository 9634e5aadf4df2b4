#include "control/EngineDiagnostics.h"

#include "control/DataFolderTool.h"
#include "control/SystemService.h"
#include "records/EngineModel.h"

QString EngineDiagnostics::clippedOutput(const QString& text, int limit)
{
    const QString trimmed = text.trimmed();
    // Counted in code points, so a character outside the basic plane is never cut in half.
    const QList<uint> characters = trimmed.toUcs4();
    if (limit < 0 || characters.size() <= limit)
        return trimmed;
    const QList<uint> last = characters.mid(characters.size() - limit);
    return QStringLiteral("\u2026") + QString::fromUcs4(reinterpret_cast<const char32_t*>(last.constData()), last.size());
}

bool EngineDiagnostics::dataFolderHasForeignContent(const EngineModel& engine)
{
    // Only the engines whose start would run an initialising tool over the folder ask before cleaning it.
    const QString type = engine.type.toLower();
    if (type != QLatin1String("postgresql") && type != QLatin1String("mysql") && type != QLatin1String("mariadb"))
        return false;
    const std::optional<DataFolderTool::Marker> marker = DataFolderTool::markerFor(engine);
    if (!marker || DataFolderTool::markerExists(*marker))
        return false;
    return !SystemService::folderIsEmpty(engine.dbPath);
}
