/*
 * Checks that a login item is stored as a desktop entry below the config folder of a temporary
 * home, and that its command line is escaped as such an entry needs. The first test takes one
 * identifier through registering, reading the file back and removing it, so its steps depend on
 * their order. The second needs no files and compares built command lines with a table.
 */
#include "platform/desktop/LoginItem.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

TEST(LoginItem, RegistersAndRemovesTheAutostartEntry)
{
    TempHome home;
    const QString id = QStringLiteral("com.vostral.OrvaneMenuHelper");
    EXPECT_FALSE(LoginItem::isRegistered(id));
    ASSERT_TRUE(LoginItem::registerItem(id, QStringLiteral("OrvaneMenuHelper"), home.file(QStringLiteral("My Apps/OrvaneMenuHelper"))).ok());
    EXPECT_TRUE(LoginItem::isRegistered(id));
    EXPECT_EQ(LoginItem::entryPath(id), home.file(QStringLiteral("config/autostart/com.vostral.OrvaneMenuHelper.desktop")));
    const QString text = QString::fromUtf8(testing_support::readFile(LoginItem::entryPath(id)));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\n")));
    // The blank in the folder name forces the quotes, and the newline right after the closing
    // quote shows that no arguments were added.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + home.file(QStringLiteral("My Apps/OrvaneMenuHelper")) + QStringLiteral("\"\n")));
    ASSERT_TRUE(LoginItem::unregisterItem(id).ok());
    EXPECT_FALSE(LoginItem::isRegistered(id));
    EXPECT_TRUE(LoginItem::unregisterItem(id).ok());  // nothing there: nothing to do
}

TEST(LoginItem, ExecLineEscapes)
{
    // Example: the $ in /x/$(touch PWNED) first becomes \$ and then \\$, which a C++ literal
    // spells with four backslashes. A percent sign is doubled without needing quotes, and an empty
    // argument is written as "" so that it is not lost.
    struct Case {
        QString executable;
        QStringList arguments;
        QString expected;
    } cases[] = {
        {QStringLiteral("/opt/o/helper"), {}, QStringLiteral("/opt/o/helper")},
        {QStringLiteral("/opt/o/helper"), {QStringLiteral("--menu-bar")}, QStringLiteral("/opt/o/helper --menu-bar")},
        {QStringLiteral("/a b/h"), {}, QStringLiteral("\"/a b/h\"")},
        // Inside quotes ", `, $ and \ take a backslash; then every backslash of the value is doubled.
        {QStringLiteral("/x/$(touch PWNED)"), {}, QStringLiteral("\"/x/\\\\$(touch PWNED)\"")},
        {QStringLiteral("/x/a\"b"), {}, QStringLiteral("\"/x/a\\\\\"b\"")},
        {QStringLiteral("/x/100%"), {}, QStringLiteral("/x/100%%")},
        {QStringLiteral("/x/line\nfeed"), {}, QStringLiteral("\"/x/line\\nfeed\"")},
        {QStringLiteral("/h"), {QString()}, QStringLiteral("/h \"\"")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginItem::execLine(c.executable, c.arguments), c.expected) << c.executable.toStdString();
}
