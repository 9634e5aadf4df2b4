#pragma once

#include <QString>

#include <functional>

// Showing a file or folder in the desktop's file manager, selected: the file manager's ShowItems call on the
// session bus when one answers, else its parent folder opened with the desktop's opener. Programs may plug in
// another way (tests plug in a recorder).
class Reveal {
public:
    using Handler = std::function<void(const QString& path)>;

    static void reveal(const QString& path);
    // An empty handler puts the desktop's own way back.
    static void install(Handler handler);
    static void revealWithDesktop(const QString& path);
};
