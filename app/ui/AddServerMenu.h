#pragma once

#include <functional>

class QAction;
class QMenu;
class QWidget;

// The menu that makes a new server, shared by the main window and the menu-bar popover: one item per engine with
// its logo, tagged with the number of its new-server window.
class AddServerMenu {
public:
    static void fill(QMenu* menu, const std::function<void(QAction* item)>& selected);
    // Opens a new window of the engine with the tag (1 PostgreSQL, 2 MySQL, 3 Redis, 4 MariaDB, 5 MongoDB,
    // 6 Elasticsearch); nothing for another tag.
    static QWidget* openEngineWindow(int tag);
};
