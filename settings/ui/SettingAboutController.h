#pragma once

#include "settings/ui/SettingsPageController.h"

#include <functional>

// The About page: the application's icon, name and version with a button that copies a short report for
// support requests, the update check, a way to the MCP settings and the product's links.
class SettingAboutController : public SettingsPageController {
    Q_OBJECT

public:
    struct Link {
        const char* objectName;
        const char* title;
        const char* address;
    };

    explicit SettingAboutController(QWidget* parent = nullptr);

    static QString shortVersion();
    static QString buildNumber();
    // Three lines: the version, the operating system and the processor architecture.
    static QString versionInfoText();
    static const QList<Link>& links();

    // The main application plugs in its updater's user-initiated check; without one the button does nothing.
    static void setUpdateCheck(std::function<void()> check);

protected:
    void buildPage(QVBoxLayout* stack) override;

private:
    QWidget* makeLink(const Link& link);
};
