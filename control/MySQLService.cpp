/*
 * Supplies MySQL's program, account and file names to the shared agent template, built once and
 * reused by later calls.
 */
#include "control/MySQLService.h"

#include "control/MySQLFamilyAgent.h"

std::optional<QString> MySQLService::writeLaunchAgentPlist(const EngineModel& record)
{
    static const MySQLFamilyAgent agent{QStringLiteral("mysqld"), QStringLiteral("_mysql"), QStringLiteral("mysql"),
                                        QStringLiteral("mysqld.local.err"), QStringLiteral("mysql.pid")};
    return agent.write(record);
}
