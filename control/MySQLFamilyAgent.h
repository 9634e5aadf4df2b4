#pragma once

#include <QString>

#include <optional>

class EngineModel;

// MySQL and MariaDB share one agent template; they differ in the program, account and file names.
struct MySQLFamilyAgent {
    QString program;      // "mysqld" / "mariadbd"
    QString account;      // "_mysql" / "_mariadb"
    QString socketStem;   // "mysql" / "mariadb"
    QString errorLog;     // "mysqld.local.err" / "mariadbd.local.err"
    QString pidFile;      // "mysql.pid" / "mariadb.pid"

    std::optional<QString> write(const EngineModel& record) const;
};
