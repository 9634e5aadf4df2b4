/*
 * Checks how an engine record is read from a dictionary, written back, passed through a property
 * list, copied and compared for settings that need a restart. fullDictionary() gives the later
 * tests a common filled record, while describe() only supplies text for failure messages. Two
 * tests are tables whose rows hold a function that edits a record, so a row names just the fields
 * it is about. The tests share no state and can run in any order.
 */
#include "records/EngineModel.h"

#include "platform/plist/PropertyList.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <functional>

namespace {

// QVariantMap iterates in key order, so two descriptions can be compared by eye.
QString describe(const EngineModel& record)
{
    QString out;
    const QVariantMap d = record.toDictionary();
    for (auto it = d.begin(); it != d.end(); ++it)
        out += it.key() + QLatin1Char('=') + it.value().toString() + QLatin1Char(' ');
    return out;
}

// A record whose sixteen values all differ from each other and from the defaults.
QVariantMap fullDictionary()
{
    return {
        { "ID", QStringLiteral("5B1F0A2C-0D6E-4C7B-9A11-3E2F6B7C8D90") },
        { "Type", QStringLiteral("PostgreSQL") },
        { "Name", QStringLiteral("Billing  ") },
        { "Source", QStringLiteral("https://example.invalid/pg.zip") },
        { "Checksum", QStringLiteral("sha256:00ff") },
        { "Version", QStringLiteral("16.2") },
        { "Pid", QStringLiteral("/data/Engines/postgresql/5B1F") },
        { "Port", QStringLiteral("5433") },
        { "SocketPath", QStringLiteral("/tmp/pg.sock") },
        { "DBPath", QStringLiteral("/data/pg") },
        { "LogPath", QStringLiteral("/data/Engines/postgresql/5B1F/log") },
        { "Binaries", QStringLiteral("/shared/postgresql/16.2") },
        { "ConfigPath", QStringLiteral("Select a file...") },
        { "DisableBinLog", false },
        { "AutoStartup", false },
        { "Status", QStringLiteral("started") },
    };
}

// One dictionary and the changes it should make to a default record. Rows with an empty function
// expect the input to be ignored.
struct FromDictionaryCase {
    const char* what;
    QVariantMap input;
    std::function<void(EngineModel&)> expected; // applied to a record of empty texts and true flags
};

// A value of another type counts as missing: it is not converted, and it does not make the whole
// record fail. The text "false" for AutoStartup therefore leaves the flag true, and the number 0
// does the same for DisableBinLog.
TEST(EngineModel, takesOnlyValuesOfTheFieldsOwnType)
{
    // QVariant would readily turn this into the text "5432", so the Port row fails if the reader
    // converts instead of checking the type.
    const QVariant number = QVariant::fromValue<qint64>(5432);
    const std::vector<FromDictionaryCase> cases = {
        { "empty dictionary", {}, [](EngineModel&) {} },
        { "AutoStartup as the text false", { { "AutoStartup", QStringLiteral("false") } }, [](EngineModel&) {} },
        { "DisableBinLog as the number 0", { { "DisableBinLog", QVariant::fromValue<qint64>(0) } },
            [](EngineModel&) {} },
        { "Port as a number", { { "Port", number } }, [](EngineModel&) {} },
        { "Name as data", { { "Name", QByteArray("db") } }, [](EngineModel&) {} },
        { "Status as a date", { { "Status", QDateTime::currentDateTime() } }, [](EngineModel&) {} },
        { "Booleans false", { { "DisableBinLog", false }, { "AutoStartup", false } },
            [](EngineModel& r) {
                // Both flags default to true here, so false can only come from the dictionary.
                r.disableBinLog = false;
                r.autoStartup = false;
            } },
        { "unknown keys ignored",
            { { "Extra", QStringLiteral("x") }, { "port", QStringLiteral("1") }, { "Port", QStringLiteral("3306") } },
            [](EngineModel& r) { r.port = QStringLiteral("3306"); } },
        { "text kept exactly", { { "Name", QStringLiteral("  Ä b\n") } },
            [](EngineModel& r) { r.name = QStringLiteral("  Ä b\n"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineModel expected;
        // The flag defaults for a missing key are spelled out, so the test does not take them from
        // the constructor it compares with.
        expected.disableBinLog = true;
        expected.autoStartup = true;
        c.expected(expected);
        const auto record = EngineModel::fromDictionary(c.input);
        // The pointer is dereferenced next, so a null result has to end the test here.
        ASSERT_TRUE(record);
        EXPECT_EQ(*record, expected) << describe(*record).toStdString();
    }
}

TEST(EngineModel, fullDictionaryFillsEveryField)
{
    const auto r = EngineModel::fromDictionary(fullDictionary());
    // Pairs each key with the field it should fill. The texts all differ, so two fields swapped by
    // the reader, such as DBPath and LogPath, show up under their key names.
    const std::vector<std::pair<const char*, QString>> texts = {
        { "ID", r->id },
        { "Type", r->type },
        { "Name", r->name },
        { "Source", r->source },
        { "Checksum", r->checksum },
        { "Version", r->version },
        { "Pid", r->pid },
        { "Port", r->port },
        { "SocketPath", r->socketPath },
        { "DBPath", r->dbPath },
        { "LogPath", r->logPath },
        { "Binaries", r->binaries },
        { "ConfigPath", r->configPath },
        { "Status", r->status },
    };
    for (const auto& [key, value] : texts)
        EXPECT_EQ(value, fullDictionary().value(QLatin1String(key)).toString()) << key;
    // False differs from the default of true, so a flag the reader skipped would fail here.
    EXPECT_FALSE(r->disableBinLog);
    EXPECT_FALSE(r->autoStartup);
}

TEST(EngineModel, roundTripThroughAPropertyListGivesEqualFieldsAndAnotherObject)
{
    const auto original = EngineModel::fromDictionary(fullDictionary());
    const QVariantMap written = original->toDictionary();
    // A field added to the dictionary form changes this count and needs an entry in
    // fullDictionary() too.
    ASSERT_EQ(written.size(), 16);
    for (auto it = written.begin(); it != written.end(); ++it) {
        const bool flag = it.key() == QLatin1String("DisableBinLog") || it.key() == QLatin1String("AutoStartup");
        // The flags must be written as real booleans, because fromDictionary() ignores a flag
        // given as text or number.
        EXPECT_EQ(it.value().typeId(), flag ? QMetaType::Bool : QMetaType::QString) << it.key().toStdString();
    }
    // Equality includes the two trailing blanks of "Billing  ", so writing must not trim.
    EXPECT_EQ(written, fullDictionary());

    // Through the file format the service list uses, empty texts included.
    EngineModel sparse;
    sparse.type = QStringLiteral("Redis");
    // Set against the default for a missing key: if the flag were left out of the file, it would
    // come back as true.
    sparse.autoStartup = false;
    for (const EngineModel* source : { original.get(), &sparse }) {
        // The values return with whatever types the parser gives them, so a type lost in the XML
        // shows up as a default in the record.
        auto parsed = PropertyList::parse(PropertyList::toXml(source->toDictionary()));
        ASSERT_TRUE(parsed.ok()) << parsed.error().message().toStdString();
        const auto back = EngineModel::fromDictionary(parsed.value().toMap());
        EXPECT_EQ(*back, *source) << describe(*back).toStdString();
    }

    const auto copy = original->copy();
    ASSERT_NE(copy.get(), original.get());
    EXPECT_EQ(*copy, *original);
    // Changes one text and one flag in the copy; the original must keep its own values of both.
    copy->name = QStringLiteral("Changed");
    copy->autoStartup = true;
    EXPECT_EQ(original->name, QStringLiteral("Billing  "));
    EXPECT_FALSE(original->autoStartup);
}

// Port, socketPath, configPath and disableBinLog call for a restart when they differ, and the
// other fields do not. Texts are compared exactly: "5433" and "5433 " differ, as do paths that
// differ only in case.
TEST(EngineModel, restartRelevantSettings)
{
    struct Case {
        const char* what;
        std::function<void(EngineModel&)> edit;
        bool restart;
    };
    const std::vector<Case> cases = {
        { "nothing", [](EngineModel&) {}, false },
        { "name and autoStartup",
            [](EngineModel& r) {
                r.name = QStringLiteral("other");
                r.autoStartup = !r.autoStartup;
            },
            false },
        { "socketPath only", [](EngineModel& r) { r.socketPath = QStringLiteral("/tmp/other.sock"); }, true },
        { "disableBinLog only", [](EngineModel& r) { r.disableBinLog = !r.disableBinLog; }, true },
        { "port only", [](EngineModel& r) { r.port = QStringLiteral("5434"); }, true },
        { "port differs in blanks only", [](EngineModel& r) { r.port += QLatin1Char(' '); }, true },
        { "configPath differs in case only", [](EngineModel& r) { r.configPath = r.configPath.toUpper(); }, true },
        { "every other field",
            [](EngineModel& r) {
                // Changes the ten remaining text fields at once and still expects false, so a
                // single one that counted would fail the row. With the rows above, all sixteen
                // fields are covered; a new field belongs in one of them.
                for (QString* f : { &r.id, &r.type, &r.source, &r.checksum, &r.version, &r.pid, &r.dbPath, &r.logPath,
                         &r.binaries, &r.status })
                    *f += QStringLiteral("-x");
            },
            false },
    };
    const auto stored = EngineModel::fromDictionary(fullDictionary());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps the edits from adding up.
        const auto edited = stored->copy();
        c.edit(*edited);
        EXPECT_EQ(EngineModel::restartRelevantSettingsDiffer(*stored, *edited), c.restart);
    }
}

} // namespace
