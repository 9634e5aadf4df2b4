#include "control/Unzip.h"

#include "control/ArchiveTool.h"
#include "platform/paths/Paths.h"

std::optional<QString> Unzip::run(const QString& archive, const QString& destination)
{
    const QString program = Paths::unzip();
    const auto outcome = ArchiveTool::run(program, {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-x"),
                                                    QStringLiteral("__MACOSX/*"), QStringLiteral("-d"), destination});
    return ArchiveTool::failureReason(program, QStringLiteral("unzip"), outcome);
}
