#pragma once

#include "app/HomebrewService.h"
#include "app/ui/EngineOutline.h"
#include "app/ui/EngineOutlineCell.h"
#include "app/ui/UiGlobal.h"
#include "app/ui/WindowController.h"
#include "control/SystemService.h"
#include "platform/bundle/BundleInfo.h"
#include "records/EngineModel.h"
#include "records/FileService.h"
#include "records/Global.h"
#include "tests/support/ScriptedPresenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

namespace list_test {

// Holds a server's operation or pending-change lock with its byte, on a descriptor of its own, as another
// process would.
class HeldLock {
public:
    HeldLock(const EngineModel& record, bool pending, unsigned char byte)
        : m_fd(SystemService::openOperationLock(record, pending))
    {
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::pwrite(m_fd, &byte, 1, 0), 1);
    }
    ~HeldLock() { release(); }
    void release()
    {
        if (m_fd < 0)
            return;
        (void)::ftruncate(m_fd, 0);
        ::close(m_fd);
        m_fd = -1;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int m_fd;
};

inline void writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A temporary home with the main application's identity, no Homebrew, and the list's probes answering "stopped".
struct ListFixture : ::testing::Test {
    TempHome home;
    ScriptedPresenter presenter;

    void SetUp() override
    {
        // One runtime folder for the whole run: the process's notification socket is bound once, by the first
        // list, and must stay reachable for the lists of later tests.
        static QTemporaryDir runtime;
        home.setEnv("XDG_RUNTIME_DIR", runtime.path());
        BundleInfo::setCurrent({ QString::fromLatin1(BundleInfo::mainIdentifier), QStringLiteral("Orvane"),
            QStringLiteral("1.0"), QStringLiteral("100") });
        home.setEnv("ORVANE_BREW", home.file(QStringLiteral("no-brew")));
        HomebrewService::resetBrewPath();
        HomebrewService::setRunner({});
        EngineOutline::hooks() = {};
        EngineOutline::hooks().liveStatus = [](const EngineModel&) { return QStringLiteral("stopped"); };
        EngineOutline::hooks().beep = [this] { ++beeps; };
        UiGlobal::mainWindow() = nullptr;
    }
    void TearDown() override
    {
        for (auto& w : UiGlobal::windows())
            delete w.data();
        UiGlobal::windows().clear();
        // Let background probes of a destroyed list finish before the next test's home appears.
        testing_support::pumpFor(std::chrono::milliseconds(50));
        EngineOutline::hooks() = {};
        HomebrewService::resetBrewPath();
        HomebrewService::setRunner({});
    }

    std::shared_ptr<EngineModel> addServer(
        const QString& type, const QString& name, const QString& version, const QString& port, bool withBinaries = true)
    {
        auto record = EngineModel::fromDictionary({ { QStringLiteral("Type"), type }, { QStringLiteral("Name"), name },
            { QStringLiteral("Version"), version }, { QStringLiteral("Port"), port },
            { QStringLiteral("AutoStartup"), false } });
        EXPECT_TRUE(FileService::saveEngine(record));
        if (withBinaries)
            QDir().mkpath(record->binaries + QStringLiteral("/bin"));
        return record;
    }

    // The list's own record of a listed server (the list reads the service list afresh).
    static std::shared_ptr<EngineModel> listed(EngineOutline& outline, const QString& name)
    {
        for (EngineGroup* g : outline.groups) {
            for (const auto& r : g->engines) {
                if (r->name == name)
                    return r;
            }
        }
        return nullptr;
    }
    static EngineOutlineCell* cell(EngineOutline& outline, const QString& name)
    {
        const auto record = listed(outline, name);
        return record ? outline.cellFor(record.get()) : nullptr;
    }
    // Loads and waits for the probe's redraw.
    static void loadAndSettle(EngineOutline& outline)
    {
        int reloads = 0;
        const auto connection = QObject::connect(&outline, &EngineOutline::reloaded, [&] { ++reloads; });
        outline.loadData();
        EXPECT_TRUE(testing_support::waitUntil([&] { return reloads >= 2; }));
        QObject::disconnect(connection);
    }

    int beeps = 0;
};

} // namespace list_test
