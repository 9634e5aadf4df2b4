#include "platform/plist/PropertyList.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Every value type a property list holds, nested the way stored catalogs and launch agents nest them.
QVariantMap sampleDictionary()
{
    QVariantMap inner;
    inner.insert(QStringLiteral("Version"), QStringLiteral("16.2"));
    inner.insert(QStringLiteral("Archs"), QStringLiteral("Intel | ARM"));
    inner.insert(QStringLiteral("Empty"), QVariantMap());

    QVariantMap root;
    root.insert(QStringLiteral("Text"), QStringLiteral("a <b> & \"c\" 'd' \u00e9\u4e2d"));
    root.insert(QStringLiteral("EmptyText"), QString());
    root.insert(QStringLiteral("True"), true);
    root.insert(QStringLiteral("False"), false);
    root.insert(QStringLiteral("Integer"), qint64(51004));
    root.insert(QStringLiteral("Negative"), qint64(-42));
    root.insert(QStringLiteral("Large"), qint64(1) << 40);
    root.insert(QStringLiteral("Real"), 3.25);
    root.insert(QStringLiteral("Date"), QDateTime(QDate(2024, 2, 29), QTime(13, 45, 7), QTimeZone::utc()));
    root.insert(QStringLiteral("OldDate"), QDateTime(QDate(1999, 12, 31), QTime(23, 0, 0), QTimeZone::utc()));
    root.insert(QStringLiteral("Data"), QByteArray("\x00\x01\xfe\xff binary", 12));
    root.insert(QStringLiteral("EmptyData"), QByteArray());
    root.insert(QStringLiteral("Array"), QVariantList{QStringLiteral("one"), qint64(2), QVariantList{true}, inner});
    root.insert(QStringLiteral("EmptyArray"), QVariantList());
    root.insert(QStringLiteral("Nested"), QVariantMap{{QStringLiteral("Versions"), QVariantMap{{QStringLiteral("PostgreSQL"), QVariantList{inner}}}}});
    return root;
}

// Runs the plistutil tool; answers its exit code.
int plistutil(const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("plistutil"), arguments);
    if (!tool.waitForFinished(30'000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace

TEST(PropertyList, NestedDictionaryRoundTripsThroughXmlAndBinary)
{
    const QVariantMap original = sampleDictionary();
    for (const QByteArray& encoded : {PropertyList::toXml(original), PropertyList::toBinary(original)}) {
        auto parsed = PropertyList::parse(encoded);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message().toStdString();
        EXPECT_EQ(parsed.value().toMap(), original) << encoded.left(40).toStdString();
        // Types survive, not only values: an integer must not come back as text or a real.
        const QVariantMap back = parsed.value().toMap();
        for (auto it = original.begin(); it != original.end(); ++it)
            EXPECT_EQ(back.value(it.key()).typeId(), it.value().typeId()) << it.key().toStdString();
    }
}

TEST(PropertyList, AnotherToolReadsWhatIsWrittenAndWeReadWhatItWrites)
{
    TempHome home;
    const QVariantMap original = sampleDictionary();
    const QString xml = home.file(QStringLiteral("written.plist"));
    const QString bin = home.file(QStringLiteral("converted.bplist"));
    const QString xmlAgain = home.file(QStringLiteral("converted.xml"));
    writeFile(xml, PropertyList::toXml(original));

    ASSERT_EQ(plistutil({QStringLiteral("-i"), xml, QStringLiteral("-o"), bin, QStringLiteral("-f"), QStringLiteral("bin")}), 0);
    const QByteArray binary = readFile(bin);
    ASSERT_TRUE(binary.startsWith("bplist00"));
    auto fromBinary = PropertyList::readFile(bin);
    ASSERT_TRUE(fromBinary.ok()) << fromBinary.error().message().toStdString();
    EXPECT_EQ(fromBinary.value().toMap(), original);

    // Our own binary output, read by the tool and turned back into XML.
    writeFile(bin, PropertyList::toBinary(original));
    ASSERT_EQ(plistutil({QStringLiteral("-i"), bin, QStringLiteral("-o"), xmlAgain, QStringLiteral("-f"), QStringLiteral("xml")}), 0);
    ASSERT_TRUE(readFile(xmlAgain).contains("<plist"));
    auto fromXml = PropertyList::readFile(xmlAgain);
    ASSERT_TRUE(fromXml.ok()) << fromXml.error().message().toStdString();
    EXPECT_EQ(fromXml.value().toMap(), original);
}

TEST(PropertyList, DamagedOrForeignInputIsAnError)
{
    const QByteArray valid = PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("Value")}});
    const QByteArray binary = PropertyList::toBinary(QVariantMap{{QStringLiteral("Key"), QStringLiteral("Value")}});
    const struct {
        const char* name;
        QByteArray input;
    } cases[] = {
        {"empty", QByteArray()},
        {"plain text", QByteArray("hello world")},
        {"truncated XML", valid.left(valid.size() / 2)},
        {"XML with an unclosed element", QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</dict></plist>")},
        {"binary header only", QByteArray("bplist00")},
        {"truncated binary", binary.left(binary.size() - 10)},
        {"binary with a damaged trailer", binary.left(binary.size() - 32) + QByteArray(32, '\xff')},
        {"old text format", QByteArray("{ Key = Value; Port = 5432; }")},
        {"old text format array", QByteArray("( one, two )")},
    };
    for (const auto& c : cases) {
        auto parsed = PropertyList::parse(c.input);
        EXPECT_FALSE(parsed.ok()) << c.name;
    }
    TempHome home;
    EXPECT_FALSE(PropertyList::readFile(home.file(QStringLiteral("missing.plist"))).ok());
}
