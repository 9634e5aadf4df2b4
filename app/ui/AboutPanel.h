#pragma once

#include "platform/paths/Paths.h"

#include <QDialog>
#include <QString>

// The About panel: the product's name and version, and links to the maker's and the product's pages. The
// menu-bar helper opens a new one each time; it is not one of the registered engine windows.
class AboutPanel final : public QDialog {
    Q_OBJECT

public:
    explicit AboutPanel(QWidget* parent = nullptr);

    // "Version <short> (<build>)" from the main bundle; a missing value stays empty.
    static QString versionText();
    // Opens a new panel, deleted when closed.
    static AboutPanel* showNew();

private:
    void addLink(const QString& objectName, const QString& title, Paths::WebPage page);
    class QHBoxLayout* m_links = nullptr;
};
