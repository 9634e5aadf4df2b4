/*
 * Exercises reading and writing of property lists in the XML and binary formats. A sample
 * dictionary is encoded and parsed back, and also passed through the external plistutil tool in
 * both directions, so that a mistake shared by our own writer and reader would still show. The
 * remaining tests feed in input that must be refused: nested too deeply, too large, damaged, in
 * another format, or not a regular file. Failures are expected as error results from parse and
 * readFile, not as empty values.
 */
#include "platform/plist/PropertyList.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>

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
    // Holds the characters XML must escape, both kinds of quote, and letters outside ASCII.
    root.insert(QStringLiteral("Text"), QStringLiteral("a <b> & \"c\" 'd' \u00e9\u4e2d"));
    root.insert(QStringLiteral("EmptyText"), QString());
    root.insert(QStringLiteral("True"), true);
    root.insert(QStringLiteral("False"), false);
    root.insert(QStringLiteral("Integer"), qint64(51004));
    root.insert(QStringLiteral("Negative"), qint64(-42));
    // 2 to the power 40, or 1099511627776, which does not fit in 32 bits.
    root.insert(QStringLiteral("Large"), qint64(1) << 40);
    root.insert(QStringLiteral("Real"), 3.25);
    root.insert(QStringLiteral("Date"), QDateTime(QDate(2024, 2, 29), QTime(13, 45, 7), QTimeZone::utc()));
    // Binary lists count seconds from the start of 2001, so this earlier date is stored as a
    // negative number.
    root.insert(QStringLiteral("OldDate"), QDateTime(QDate(1999, 12, 31), QTime(23, 0, 0), QTimeZone::utc()));
    // The length is given because the first byte is zero and would end a C string at once. The
    // literal has 11 bytes, and the twelfth is its closing zero.
    root.insert(QStringLiteral("Data"), QByteArray("\x00\x01\xfe\xff binary", 12));
    root.insert(QStringLiteral("EmptyData"), QByteArray());
    // Mixes types and depths in one array, so the element types cannot be taken from the first
    // one.
    root.insert(QStringLiteral("Array"), QVariantList{QStringLiteral("one"), qint64(2), QVariantList{true}, inner});
    root.insert(QStringLiteral("EmptyArray"), QVariantList());
    root.insert(QStringLiteral("Nested"), QVariantMap{{QStringLiteral("Versions"), QVariantMap{{QStringLiteral("PostgreSQL"), QVariantList{inner}}}}});
    return root;
}

// Runs the plistutil tool; answers its exit code.
int plistutil(const QStringList& arguments)
{
    QProcess tool;
    // Both output streams go into one channel; the callers look at the exit code alone.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("plistutil"), arguments);
    // False when the tool could not be started as well as when 30 seconds have passed. Both give
    // -1, as does a crash below, so callers comparing with 0 see each of them as a failure.
    if (!tool.waitForFinished(30'000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// Input that would overflow the library's recursive tree or exhaust memory is refused before the library sees
// it; a list nested exactly to the limit, in either format, still reads.
TEST(PropertyList, NestingAndSizeAreLimitedBeforeTheLibrarySeesTheInput)
{
    // Opens and closes the same number of elements, so the text is well formed at any depth and
    // nesting is the one reason to refuse it.
    const auto nestedXml = [](int levels, const QByteArray& open = "<array>", const QByteArray& close = "</array>") {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + open.repeated(levels) + close.repeated(levels) + "</plist>";
    };
    // The empty list is already level 1, so the loop adds kMaxDepth - 1 more. With a limit of 4 it
    // would run for i = 1, 2 and 3 and end at 4 levels.
    QVariant deepest = QVariantList{};
    for (int i = 1; i < PropertyList::kMaxDepth; ++i)
        deepest = QVariantList{deepest};
    QVariant tooDeep = QVariantList{deepest};
    struct Case {
        const char* name;
        QByteArray data;
        bool accepted;
    };
    // The rows come in pairs around the limit, for XML and for binary. The 5000 empty arrays are
    // siblings at level 2, so a counter that adds for an empty element without taking it back
    // would refuse them wrongly. In the size case the text alone fills kMaxBytes, and the
    // surrounding tags push the input over.
    const std::vector<Case> cases = {
        {"XML at the depth limit", nestedXml(PropertyList::kMaxDepth), true},
        {"XML one level deeper", nestedXml(PropertyList::kMaxDepth + 1), false},
        {"200,000 nested arrays", nestedXml(200'000), false},
        {"nested dictionaries", nestedXml(PropertyList::kMaxDepth + 1, "<dict><key>k</key>", "</dict>"), false},
        {"empty elements do not nest", "<plist version=\"1.0\"><array>" + QByteArray("<array/>").repeated(5000) + "</array></plist>", true},
        {"tags inside comments and CDATA do not count",
         "<plist version=\"1.0\"><array><!-- " + QByteArray("<array>").repeated(600) + " --><string><![CDATA["
             + QByteArray("<dict>").repeated(600) + "]]></string></array></plist>",
         true},
        {"binary at the depth limit", PropertyList::toBinary(deepest), true},
        {"binary one level deeper", PropertyList::toBinary(tooDeep), false},
        {"binary with a cut trailer", PropertyList::toBinary(deepest).chopped(5), false},
        {"over the size cap", "<plist version=\"1.0\"><string>" + QByteArray(PropertyList::kMaxBytes, 'x') + "</string></plist>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = PropertyList::parse(c.data);
        // error() is asked for just when parsing failed; an accepted result has no message to
        // show.
        EXPECT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? std::string() : parsed.error().message().toStdString());
    }
}

// Only a regular file within the cap is read, and it is opened without waiting for a writer.
TEST(PropertyList, ReadsOnlyRegularFilesWithinTheCap)
{
    TempHome home;
    const QString fifo = home.file(QStringLiteral("list.fifo"));
    // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString small = home.file(QStringLiteral("small.plist"));
    writeFile(small, PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("value")}}));
    EXPECT_TRUE(PropertyList::readFile(small).ok());
    // Ten bytes is less than the XML header takes, so the same file that was just read is now too
    // large.
    EXPECT_FALSE(PropertyList::readFile(small, 10).ok()) << "over the reader's own cap";
    // A pipe, a character device that yields bytes without end, and a directory: three kinds of
    // path that exist but are not regular files.
    for (const QString& path : {fifo, QStringLiteral("/dev/zero"), home.path()}) {
        SCOPED_TRACE(path.toStdString());
        const auto read = PropertyList::readFile(path);
        ASSERT_FALSE(read.ok());
        // The message is checked so that a refusal for another reason, such as a failed open or
        // the size cap, does not pass.
        EXPECT_TRUE(read.error().message().contains(QStringLiteral("not a regular file"))) << read.error().message().toStdString();
    }
}

} // namespace

// Encodes the sample in both formats and expects parse to recognise the format by itself, since it
// is given nothing but the bytes.
TEST(PropertyList, NestedDictionaryRoundTripsThroughXmlAndBinary)
{
    const QVariantMap original = sampleDictionary();
    for (const QByteArray& encoded : {PropertyList::toXml(original), PropertyList::toBinary(original)}) {
        auto parsed = PropertyList::parse(encoded);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message().toStdString();
        EXPECT_EQ(parsed.value().toMap(), original) << encoded.left(40).toStdString();
        // Types survive, not only values: an integer must not come back as text or a real.
        const QVariantMap back = parsed.value().toMap();
        // QVariant compares numbers of different types by value, so the equality above would
        // accept 2.0 for 2. Comparing type ids closes that gap for the top-level keys.
        for (auto it = original.begin(); it != original.end(); ++it)
            EXPECT_EQ(back.value(it.key()).typeId(), it.value().typeId()) << it.key().toStdString();
    }
}

// Goes XML to binary through the tool, then our binary to XML through the tool, and reads each
// result back against the same original.
TEST(PropertyList, AnotherToolReadsWhatIsWrittenAndWeReadWhatItWrites)
{
    TempHome home;
    const QVariantMap original = sampleDictionary();
    const QString xml = home.file(QStringLiteral("written.plist"));
    const QString bin = home.file(QStringLiteral("converted.bplist"));
    const QString xmlAgain = home.file(QStringLiteral("converted.xml"));
    writeFile(xml, PropertyList::toXml(original));

    ASSERT_EQ(plistutil({QStringLiteral("-i"), xml, QStringLiteral("-o"), bin, QStringLiteral("-f"), QStringLiteral("bin")}), 0);
    // The unqualified readFile gives raw bytes, while PropertyList::readFile parses. The raw bytes
    // show that the tool really produced the binary format before our reader is tried on it.
    const QByteArray binary = readFile(bin);
    ASSERT_TRUE(binary.startsWith("bplist00"));
    auto fromBinary = PropertyList::readFile(bin);
    ASSERT_TRUE(fromBinary.ok()) << fromBinary.error().message().toStdString();
    EXPECT_EQ(fromBinary.value().toMap(), original);

    // Our own binary output, read by the tool and turned back into XML.
    writeFile(bin, PropertyList::toBinary(original));
    ASSERT_EQ(plistutil({QStringLiteral("-i"), bin, QStringLiteral("-o"), xmlAgain, QStringLiteral("-f"), QStringLiteral("xml")}), 0);
    // Shows that the second conversion gave XML, so the read below does not simply get binary
    // back.
    ASSERT_TRUE(readFile(xmlAgain).contains("<plist"));
    auto fromXml = PropertyList::readFile(xmlAgain);
    ASSERT_TRUE(fromXml.ok()) << fromXml.error().message().toStdString();
    EXPECT_EQ(fromXml.value().toMap(), original);
}

TEST(PropertyList, DamagedOrForeignInputIsAnError)
{
    // Sound encodings of one small dictionary; the damaged cases are cut from these, so the damage
    // is the reason they fail.
    const QByteArray valid = PropertyList::toXml(QVariantMap{{QStringLiteral("Key"), QStringLiteral("Value")}});
    const QByteArray binary = PropertyList::toBinary(QVariantMap{{QStringLiteral("Key"), QStringLiteral("Value")}});
    // A binary list ends in a 32-byte trailer that tells where its objects lie. One case cuts into
    // it, another keeps the length and overwrites it with 0xff, so offsets and counts become huge.
    // The old text format is well formed in its own right but must be refused as well.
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
    // A missing file is an error too, so callers can tell it from an empty list.
    EXPECT_FALSE(PropertyList::readFile(home.file(QStringLiteral("missing.plist"))).ok());
}
