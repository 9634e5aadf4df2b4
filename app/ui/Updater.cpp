/*
 * Checks a release feed and offers the newest release when its build number exceeds the installed
 * one. Both public checks lead to check(), which fetches the feed and passes the result to
 * finish() on the main queue; finish() picks an item through newestItem(), tells the delegate and,
 * if wanted, calls present(). The interactive flag travels the whole way: a check the user asked
 * for always reports its outcome, while a background one stays silent unless there is something to
 * offer. Nothing is fetched until start() has been called.
 */
#include "app/ui/Updater.h"

#include "app/ui/UiGlobal.h"
#include "control/NetworkService.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/desktop/DialogPresenter.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/UserDefaults.h"

#include <QUrl>
#include <QXmlStreamReader>

namespace {

constexpr std::chrono::seconds kFeedTimeout { 30 };
// A feed is a short list of releases; anything larger is not read.
constexpr qsizetype kMaxFeedBytes = 1024 * 1024;

// Accepts a whole decimal number with surrounding blanks: " 412 " gives 412, while "4.1", empty
// text or a value beyond 64 bits gives nothing.
std::optional<qint64> wholeNumber(const QString& text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

int runAlert(const QString& message, const QString& information, const QStringList& buttons = {})
{
    DialogPresenter* presenter = DialogPresenter::current();
    return presenter ? presenter->runAlert({ message, information, buttons }) : DialogPresenter::firstButton;
}

} // namespace

// The delegate is called without a null check, so it must be a real object that lives as long as
// checks can run.
Updater::Updater(UpdaterDelegate* delegate)
    : m_delegate(delegate)
{
}

void Updater::start()
{
    m_started = true;
}

void Updater::checkForUpdatesInBackground()
{
    check(false);
}

void Updater::checkForUpdates()
{
    check(true);
}

qint64 Updater::ownBuild()
{
    const QString main = Paths::mainBundle();
    // The main bundle's build counts even when another process runs the check; without a main
    // bundle path the running bundle's own number is used. An unreadable number becomes 0, so any
    // positive build in the feed is newer.
    const QString build
        = main.isEmpty() ? BundleInfo::buildNumber() : BundleInfo::read(main).value(QStringLiteral("CFBundleVersion"));
    return wholeNumber(build).value_or(0);
}

std::optional<UpdateItem> Updater::newestItem(const QByteArray& feed)
{
    if (feed.size() > kMaxFeedBytes)
        return std::nullopt;
    QXmlStreamReader xml(feed);
    std::optional<UpdateItem> newest;
    qint64 newestBuild = 0;
    std::optional<UpdateItem> current;
    QString element;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            element = xml.name().toString();
            if (element == QLatin1String("item"))
                current = UpdateItem {};
            break;
        case QXmlStreamReader::Characters:
            if (!current)
                break;
            if (element == QLatin1String("version"))
                current->version += xml.text();
            else if (element == QLatin1String("displayVersion"))
                current->displayVersion += xml.text();
            else if (element == QLatin1String("link"))
                current->releasePage += xml.text();
            break;
        case QXmlStreamReader::EndElement:
            // Forgetting the name here keeps the white space between elements from being added to
            // the field just closed.
            element.clear();
            if (xml.name() == QLatin1String("item") && current) {
                current->version = current->version.trimmed();
                current->displayVersion = current->displayVersion.trimmed();
                current->releasePage = current->releasePage.trimmed();
                const auto build = wholeNumber(current->version);
                // Items lacking a numeric version or a display version are passed over. The feed's
                // order doesn't matter, and on a tie the earlier item stays: builds 12, 15, 15
                // yield the first 15.
                if (build && !current->displayVersion.isEmpty() && (!newest || *build > newestBuild)) {
                    newest = current;
                    newestBuild = *build;
                }
                current.reset();
            }
            break;
        default:
            break;
        }
    }
    // A malformed or cut-off feed yields nothing, even if complete items were read before the
    // error.
    if (xml.hasError())
        return std::nullopt;
    return newest;
}

void Updater::check(bool interactive)
{
    if (!m_started)
        return;
    const QUrl url(Paths::appcastURL(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        // An unusable address is handled like a failed download.
        finish(interactive, std::nullopt);
        return;
    }
    NetworkService::shared().dataTask(
        url, kFeedTimeout, [this, interactive](int, const std::optional<QByteArray>& data) {
            // The fetch's answer is moved to the main queue because finish() shows dialogs.
            dispatch::main([this, interactive, data] { finish(interactive, data); });
        });
}

void Updater::finish(bool interactive, const std::optional<QByteArray>& feed)
{
    const std::optional<UpdateItem> item = feed ? newestItem(*feed) : std::nullopt;
    if (!feed) {
        if (interactive)
            runAlert(QStringLiteral("Update Error!"),
                QStringLiteral("An error occurred in retrieving update information. Please try again later."));
        // A failed fetch says nothing about releases, so the delegate isn't called and an earlier
        // announcement stands.
        return;
    }
    const bool newer = item && wholeNumber(item->version).value_or(0) > ownBuild();
    // A skip silences that one version in background checks only: with 15 skipped, 16 is offered
    // again, and a manual check still offers 15.
    const bool skipped = item && !interactive
        && UserDefaults::standard().value(QString::fromLatin1(skippedVersionKey)).toString() == item->version;
    if (!newer || skipped) {
        m_delegate->updaterDidNotFindUpdate();
        if (interactive)
            runAlert(QStringLiteral("You\u2019re up to date!"),
                QStringLiteral("Orvane %1 is currently the newest version available.")
                    .arg(BundleInfo::read(Paths::mainBundle()).value(QStringLiteral("CFBundleShortVersionString"))));
        return;
    }
    const bool show = interactive || m_delegate->standardUserDriverShouldHandleShowingScheduledUpdate(*item, false);
    // Announced before the dialog, so that a skip chosen there comes later and can withdraw the
    // announcement.
    m_delegate->standardUserDriverWillHandleShowingUpdate(show, *item);
    if (show)
        present(*item);
}

void Updater::present(const UpdateItem& item)
{
    const int answer = runAlert(QStringLiteral("A new version of Orvane is available!"),
        QStringLiteral("Orvane %1 is now available. Open its release page to download it?").arg(item.displayVersion),
        { QStringLiteral("Open Release Page"), QStringLiteral("Remind Me Later"),
            QStringLiteral("Skip This Version") });
    // Stays in force for any answer other than the first or third button.
    UpdaterDelegate::Choice choice = UpdaterDelegate::Choice::dismiss;
    if (answer == DialogPresenter::firstButton) {
        choice = UpdaterDelegate::Choice::install;
        // Only a web page is ever opened from the feed: no file, no other scheme.
        if (QUrl(item.releasePage, QUrl::StrictMode).scheme() == QLatin1String("https"))
            UiGlobal::openURL(item.releasePage);
    } else if (answer == DialogPresenter::thirdButton) {
        choice = UpdaterDelegate::Choice::skip;
        // Stores the build version, not the display version, because finish() compares against
        // that.
        UserDefaults::standard().setValue(QString::fromLatin1(skippedVersionKey), item.version);
    }
    m_delegate->userDidMakeChoice(choice, item);
}
