#pragma once

#include <QString>

#include <memory>
#include <vector>

class EngineModel;

// A titled, expandable group of server records in the server list ("Services", "Homebrew", "Unmanaged").
// Compared by identity: the list creates its three groups once and only changes their entries.
class EngineGroup {
public:
    explicit EngineGroup(QString groupName)
        : name(std::move(groupName))
    {
    }

    QString name;
    bool isExpanded = true;
    std::vector<std::shared_ptr<EngineModel>> engines;
};
