/*
 * Checks the alert, the choice of a data folder and the unpacking of archives without a user at
 * the screen. A ScriptedPresenter is given its answers before the call that needs them, and
 * afterwards tells which alerts and panels were shown and on which thread. The unzip test works on
 * a real archive built with python3, then on a damaged one, and last replaces the unzip program
 * itself through an environment variable.
 */
#include "records/Global.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>

using testing_support::waitUntil;
using testing_support::writeFile;

TEST(Global, ShowAlertFromABackgroundThreadRunsOnTheMainThread)
{
    ScriptedPresenter presenter;
    presenter.answerAlert(1001);
    // Zero means no answer yet, which works because the scripted answer is not zero. It is atomic
    // because the background thread writes it while this thread polls.
    std::atomic<int> answer{0};
    dispatch::global(dispatch::QoS::userInitiated, [&] {
        answer = Global::showAlert(QStringLiteral("Delete?"), QStringLiteral("info"), QStringLiteral("Cancel"), QStringLiteral("Delete"));
    });
    // The alert runs on the main thread, so the wait has to let that thread process its work.
    // Blocking it would leave the background call without an answer.
    ASSERT_TRUE(waitUntil([&] { return answer.load() != 0; }));
    EXPECT_EQ(answer.load(), 1001);
    ASSERT_EQ(presenter.alerts().size(), 1u);
    EXPECT_EQ(presenter.alerts()[0].buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete")}));
    EXPECT_EQ(presenter.alertThreads()[0], QCoreApplication::instance()->thread());
}

TEST(Global, ChooseDataFolder)
{
    TempHome home;
    const QString empty = home.file(QStringLiteral("empty"));
    const QString finderOnly = home.file(QStringLiteral("finder"));
    const QString full = home.file(QStringLiteral("full"));
    QDir().mkpath(empty);
    // A folder holding only .DS_Store must count as empty.
    writeFile(finderOnly + QStringLiteral("/.DS_Store"), "x");
    writeFile(full + QStringLiteral("/MySQL Data/a"), "x");
    // One name is taken by a folder and the next by a plain file. Either kind blocks a name, so
    // the first free one is "MySQL Data 3".
    writeFile(full + QStringLiteral("/MySQL Data 2"), "x");

    {
        ScriptedPresenter p;
        p.answerFolder(empty);
        EXPECT_EQ(Global::chooseDataFolder(QStringLiteral("MySQL")), empty);
        p.answerFolder(finderOnly);
        EXPECT_EQ(Global::chooseDataFolder(QStringLiteral("MySQL")), finderOnly);
        // Neither folder led to a question, and each call showed one panel.
        EXPECT_TRUE(p.alerts().empty());
        ASSERT_EQ(p.panels().size(), 2u);
        EXPECT_EQ(p.panels()[0].title, QStringLiteral("Choose a folder..."));
    }
    {
        ScriptedPresenter p;  // "Use a New Folder Inside" skips the names already taken
        p.answerFolder(full);
        p.answerAlert(1000);
        EXPECT_EQ(Global::chooseDataFolder(QStringLiteral("MySQL")), full + QStringLiteral("/MySQL Data 3"));
        ASSERT_EQ(p.alerts().size(), 1u);
        EXPECT_EQ(p.alerts()[0].messageText, QStringLiteral("\u201C" "full" "\u201D isn't empty"));
        EXPECT_EQ(p.alerts()[0].buttons.size(), 3);
    }
    {
        ScriptedPresenter p;  // "Use This Folder"
        p.answerFolder(full);
        p.answerAlert(1001);
        // The chosen folder comes back unchanged although it has contents.
        EXPECT_EQ(Global::chooseDataFolder(QStringLiteral("MySQL")), full);
    }
    {
        ScriptedPresenter p;  // "Choose Another…" then cancel
        p.answerFolder(full);
        p.answerAlert(1002);
        p.answerFolder(std::nullopt);
        EXPECT_EQ(Global::chooseDataFolder(QStringLiteral("MySQL")), std::nullopt);
        // The second panel shows that this answer asks again; cancelling there ends the call
        // without a folder.
        EXPECT_EQ(p.panels().size(), 2u);
    }
}

TEST(Global, UnzipUnpacksAndReportsUnzipsOwnMessage)
{
    TempHome home;
    // A real archive made by Qt's zip-free route: build it with the system's zip-compatible tool if present,
    // else with python's zipfile.
    const QString src = home.file(QStringLiteral("src"));
    writeFile(src + QStringLiteral("/bin/tool"), "#!/bin/sh\necho hi\n");
    // An entry under __MACOSX is packed like the rest, and unpacking must leave it out.
    writeFile(src + QStringLiteral("/__MACOSX/junk"), "x");
    const QString archive = home.file(QStringLiteral("a.zip"));
    // Entries are named relative to src, so the tool is stored as bin/tool and lands directly
    // under dest. The paths go in as arguments and need no quoting inside the script.
    const int rc = QProcess::execute(QStringLiteral("python3"),
                                     {QStringLiteral("-c"),
                                      QStringLiteral("import zipfile,sys,os\n"
                                                     "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                                                     "[z.write(os.path.join(r,f),os.path.relpath(os.path.join(r,f),sys.argv[2])) for r,_,fs in os.walk(sys.argv[2]) for f in fs]\n"
                                                     "z.close()"),
                                      archive, src});
    // QProcess::execute() also returns a non-zero value when python3 cannot be started, so a
    // missing interpreter skips the rest.
    if (rc != 0)
        ORVANE_SKIP_WITHOUT_FIXTURE() << "python3 is needed to build the test archive";
    const QString dest = home.file(QStringLiteral("dest"));
    QDir().mkpath(dest);
    EXPECT_NO_THROW(Global::unzip(archive, dest));
    EXPECT_TRUE(QFile::exists(dest + QStringLiteral("/bin/tool")));
    EXPECT_FALSE(QFile::exists(dest + QStringLiteral("/__MACOSX/junk")));

    const QString damaged = home.file(QStringLiteral("damaged.zip"));
    // Begins with the signature of a zip entry but has no valid structure behind it.
    writeFile(damaged, "PK\x03\x04 this is not really a zip archive");
    try {
        Global::unzip(damaged, dest);
        // Reached only when nothing was thrown; without it a silent success would pass the test.
        ADD_FAILURE() << "a damaged archive must throw";
    } catch (const UnzipError& e) {
        EXPECT_NE(e.code(), 0);
        EXPECT_FALSE(e.description().isEmpty());
        // That wording is the fallback for an unzip that printed nothing. Here the program's own
        // message has to come through.
        EXPECT_FALSE(e.description().startsWith(QStringLiteral("unzip exited with status")));
    }

    // An unzip that says nothing: the message names the status.
    const QString silent = home.file(QStringLiteral("silent-unzip"));
    writeFile(silent, "#!/bin/sh\nexit 9\n");
    // The script can only be run with the owner's execute permission.
    QFile::setPermissions(silent, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Set after earlier calls in the same process, so unzip() has to look the variable up at each
    // call.
    home.setEnv("ORVANE_UNZIP", silent);
    try {
        Global::unzip(archive, dest);
        ADD_FAILURE() << "a failing unzip must throw";
    } catch (const UnzipError& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.description(), QStringLiteral("unzip exited with status 9"));
    }
}
