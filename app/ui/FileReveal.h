#pragma once

#include <QString>

// Shows an item selected in the file manager: through the desktop's file-manager service when there is one,
// else by opening the folder that holds it.
class FileReveal {
public:
    static void select(const QString& path);
};
