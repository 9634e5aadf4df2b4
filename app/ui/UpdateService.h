#pragma once

#include "app/ui/Updater.h"

#include <QString>

#include <optional>

class QAbstractButton;
class QToolButton;

// The updater's delegate: remembers which newer release was announced, tells the windows when that changes, and
// styles and configures the update buttons of the main window and the menu-bar popover. Any thread may call the
// delegate answers; the change and its notification always happen on the main queue.
class UpdateService final : public UpdaterDelegate {
public:
    static UpdateService& shared();
    std::optional<QString> availableVersion() const { return m_availableVersion; }

    void configureUpdateButton(QAbstractButton* button) const;
    void setAvailableVersion(const std::optional<QString>& version);
    void styleUpdateButton(QToolButton* button) const;

    // UpdaterDelegate
    void updaterDidNotFindUpdate() override;
    void userDidMakeChoice(Choice choice, const UpdateItem& item) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) override;

private:
    void storeAvailableVersion(const std::optional<QString>& version);

    std::optional<QString> m_availableVersion;
};
