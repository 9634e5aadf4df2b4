/*
 * Checks the version line and the link buttons of the About panel against a made-up bundle in a
 * temporary home. The test writes an Info.plist, points the environment at the bundle, reads the
 * version text, and then clicks buttons while a catcher stands in for the desktop's https handler.
 * The addresses are put in the environment before the panel is created.
 */
#include "app/ui/AboutPanel.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Catches what the panel hands to the desktop, so no browser starts.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // QDesktopServices calls the handler by its name, so open() has to remain a slot of a Q_OBJECT
    // class. Only https is redirected; another scheme would still go to the desktop.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    // The handler is removed with the object, otherwise a later https link would be sent to a
    // destroyed receiver.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

void writeBundle(const QString& bundle, const QByteArray& entries)
{
    QDir().mkpath(bundle + QStringLiteral("/Contents"));
    testing_support::writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
}

} // namespace

TEST(AboutPanel, ShowsTheMainBundlesVersionAndOpensItsLinks)
{
    TempHome home;
    const QString bundle = home.file(QStringLiteral("Orvane.app"));
    home.setEnv("ORVANE_BUNDLE", bundle);
    writeBundle(bundle,
        "<key>CFBundleShortVersionString</key><string>1.4</string><key>CFBundleVersion</key><string>42</string>");
    EXPECT_EQ(AboutPanel::versionText(), QStringLiteral("Version 1.4 (42)"));
    // The same build number as an integer element instead of a string is not taken over, which
    // leaves the brackets empty. The new result also shows that the file is read again on the
    // second call.
    writeBundle(bundle,
        "<key>CFBundleShortVersionString</key><string>1.4</string><key>CFBundleVersion</key><integer>42</integer>");
    EXPECT_EQ(AboutPanel::versionText(), QStringLiteral("Version 1.4 ()"));

    home.setEnv("ORVANE_ISSUES_URL", QStringLiteral("https://tracker.invalid/orvane/issues"));
    home.setEnv("ORVANE_X_URL", QStringLiteral("not a url"));
    UrlCatcher catcher;
    AboutPanel panel;
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), QStringLiteral("Version 1.4 ()"));
    panel.findChild<QPushButton*>(QStringLiteral("issuesButton"))->click();
    panel.findChild<QPushButton*>(QStringLiteral("xButton"))->click(); // no scheme: nothing is opened
    // One address after two clicks shows both that the valid link was passed on and that the
    // malformed one was dropped. The assertion also guards the index below.
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl(QStringLiteral("https://tracker.invalid/orvane/issues")));
    for (const char* name : { "aboutMakerButton", "makerSiteButton", "facebookButton" })
        EXPECT_NE(panel.findChild<QPushButton*>(QLatin1String(name)), nullptr) << name;
}

#include "AboutPanelTest.moc"
