/*
 * Fills a menu from one table of engines and turns an item's tag into a new window. The tag
 * travels as the action's data: fill stores it, the callback gets the action, and openEngineWindow
 * takes the number.
 */
#include "app/ui/AddServerMenu.h"

#include "app/ui/EngineImages.h"
#include "app/ui/EngineWindowOpener.h"
#include "app/ui/NewElasticsearchEngineWindow.h"
#include "app/ui/NewMariaDBEngineWindow.h"
#include "app/ui/NewMongoDBEngineWindow.h"
#include "app/ui/NewMySQLEngineWindow.h"
#include "app/ui/NewPostgresEngineWindow.h"
#include "app/ui/NewRedisEngineWindow.h"
#include "app/ui/UiGlobal.h"

#include <QMenu>

namespace {

struct AddMenuRow {
    const char* title;
    int tag;
    const char* image;
};
// The order here is the order in the menu, and the tags do not follow it: MariaDB stands third
// with tag 4. Each tag must match its case in openEngineWindow.
constexpr AddMenuRow kAddMenu[] = {
    {"PostgreSQL", 1, "postgresqlLogo"}, {"MySQL", 2, "mysqlLogo"},     {"MariaDB", 4, "mariadbLogo"},
    {"Redis", 3, "redisLogo"},           {"MongoDB", 5, "mongodbLogo"}, {"Elasticsearch", 6, "elasticsearchLogo"},
};

} // namespace

void AddServerMenu::fill(QMenu* menu, const std::function<void(QAction*)>& selected)
{
    for (const AddMenuRow& row : kAddMenu) {
        QAction* item = menu->addAction(QString::fromLatin1(row.title));
        const QIcon logo = EngineImages::logo(QString::fromLatin1(row.image));
        if (!logo.isNull()) {
            // The resize helper works on an image, so the logo goes from pixmap to image and back
            // on its way from 64 pixels to 16.
            const QImage image = logo.pixmap(64, 64).toImage();
            item->setIcon(QIcon(QPixmap::fromImage(UiGlobal::resizeImage(image, 16, 16))));
        }
        item->setData(row.tag);
        // The callback is copied, as the caller's reference may be gone when an item is chosen.
        // With the menu as context, the connection ends with the menu.
        QObject::connect(item, &QAction::triggered, menu, [selected, item] { selected(item); });
    }
}

QWidget* AddServerMenu::openEngineWindow(int tag)
{
    switch (tag) {
    case 1:
        return EngineWindowOpener::open<NewPostgresEngineWindow>();
    case 2:
        return EngineWindowOpener::open<NewMySQLEngineWindow>();
    case 3:
        return EngineWindowOpener::open<NewRedisEngineWindow>();
    case 4:
        return EngineWindowOpener::open<NewMariaDBEngineWindow>();
    case 5:
        return EngineWindowOpener::open<NewMongoDBEngineWindow>();
    case 6:
        return EngineWindowOpener::open<NewElasticsearchEngineWindow>();
    default:
        return nullptr;
    }
}
