#pragma once

#include <memory>
#include <vector>

class EngineModel;

// What one service-list file (the list or its backup) held when it was read.
struct EngineFileContents {
    enum class Kind { missing, damaged, loaded };

    Kind kind = Kind::missing;
    std::vector<std::shared_ptr<EngineModel>> records;  // loaded only, in file order
    int invalidCount = 0;                               // loaded only: array elements that were not dictionaries

    static EngineFileContents missing() { return {Kind::missing, {}, 0}; }
    static EngineFileContents damaged() { return {Kind::damaged, {}, 0}; }
    static EngineFileContents loaded(std::vector<std::shared_ptr<EngineModel>> records, int invalidCount)
    {
        return {Kind::loaded, std::move(records), invalidCount};
    }

    bool isLoaded() const { return kind == Kind::loaded; }
};
