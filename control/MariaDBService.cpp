/*
 * Fills the shared MySQL-family agent template with MariaDB's program, account and file names,
 * built once on the first call and reused for later records.
 */
#include "control/MariaDBService.h"

#include "control/MySQLFamilyAgent.h"

std::optional<QString> MariaDBService::writeLaunchAgentPlist(const EngineModel& record)
{
    static const MySQLFamilyAgent agent{QStringLiteral("mariadbd"), QStringLiteral("_mariadb"), QStringLiteral("mariadb"),
                                        QStringLiteral("mariadbd.local.err"), QStringLiteral("mariadb.pid")};
    return agent.write(record);
}
