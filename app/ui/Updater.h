#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One release the update feed offers.
struct UpdateItem {
    QString version; // the build number it carries, compared with the running bundle's
    QString displayVersion; // what users are shown ("2.0")
    QString releasePage; // an https page about the release; opened in the browser, never downloaded
};

// What an update check tells, and asks of, the application.
class UpdaterDelegate {
public:
    enum class Choice { skip = 0, install = 1, dismiss = 2 };

    virtual ~UpdaterDelegate() = default;
    virtual void updaterDidNotFindUpdate() = 0;
    virtual void userDidMakeChoice(Choice choice, const UpdateItem& item) = 0;
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) = 0;
};

// The application's updater: reads the update feed named by the build setting and announces a newer release.
// It never downloads or runs anything; installing means opening the release's page in the browser. Main thread.
class Updater {
public:
    static constexpr const char* skippedVersionKey = "UpdaterSkippedVersion";

    explicit Updater(UpdaterDelegate* delegate);

    // Nothing is checked before the updater is started.
    void start();
    bool isStarted() const { return m_started; }
    // A scheduled check: a skipped release is not offered again, and only the delegate decides whether the
    // release is shown in a dialog.
    void checkForUpdatesInBackground();
    // The user's own check: every outcome is shown.
    void checkForUpdates();

    // The newest release of a feed (by build number), or nothing when the feed holds none it can read.
    static std::optional<UpdateItem> newestItem(const QByteArray& feed);
    // The running application's build number (the main bundle's CFBundleVersion); 0 when it is not a number.
    static qint64 ownBuild();

private:
    void check(bool interactive);
    void finish(bool interactive, const std::optional<QByteArray>& feed);
    void present(const UpdateItem& item);

    UpdaterDelegate* m_delegate;
    bool m_started = false;
};
