/*
 * Converts property lists, XML or binary, to QVariant trees and back with libplist. Reading goes
 * from readFile, which collects the bytes under a size cap, to parse, which has checkLimits
 * measure size and nesting before libplist sees the data, and then to toVariant. Writing goes
 * through fromVariant, which builds a libplist tree that toXml or toBinary prints. The conversions
 * recurse, so one depth limit is shared by the checks and both directions. isPropertyListValue
 * lets a caller test a value before writing it.
 */
#include "platform/plist/PropertyList.h"

#include "platform/core/ScopeGuard.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns one libplist node tree.
struct NodeDeleter {
    void operator()(plist_t node) const
    {
        if (node)
            plist_free(node);
    }
};
using Node = std::unique_ptr<std::remove_pointer_t<plist_t>, NodeDeleter>;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01 UTC).
constexpr qint64 kAppleEpochOffset = 978307200;
constexpr int kMaxDepth = PropertyList::kMaxDepth;
// A binary list may share one container among many parents; walking it is bounded by this many visits per object.
constexpr qint64 kMaxVisitsPerObject = 4;

// Refusals by checkLimits and its two depth checks carry the name of parse, even when checkLimits
// is called directly.
SystemError limitError(const QString& what)
{
    return SystemError{QStringLiteral("PropertyList::parse"), 0, what};
}

// Depth of an XML property list: <array> and <dict> elements that are not empty-element tags. Comments,
// processing instructions, declarations and CDATA sections are skipped whole, so text inside them never counts.
Result<void> checkXmlDepth(const QByteArray& data)
{
    const char* p = data.constData();
    const qsizetype n = data.size();
    int depth = 0;
    // Returns the index just after the end mark, or n when it is missing, which ends the scan. In
    // "<!--a-->" the search from 4 finds the mark at 5 and returns 8.
    const auto skipPast = [&](qsizetype from, const char* end) {
        const qsizetype at = data.indexOf(end, from);
        return at < 0 ? n : at + qsizetype(std::strlen(end));
    };
    for (qsizetype i = 0; i < n;) {
        if (p[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA are tested before the general "<!" case, because their text may hold
        // a ">" that would end the skip too early.
        if (data.mid(i, 4) == "<!--") {
            i = skipPast(i + 4, "-->");
        } else if (data.mid(i, 9) == "<![CDATA[") {
            i = skipPast(i + 9, "]]>");
        } else if (i + 1 < n && (p[i + 1] == '?' || p[i + 1] == '!')) {
            i = skipPast(i + 2, ">");
        } else {
            const bool closing = i + 1 < n && p[i + 1] == '/';
            qsizetype nameStart = i + (closing ? 2 : 1);
            qsizetype nameEnd = nameStart;
            // Stops at ">", "/" or white space, so "<dict/>" and "<dict a='1'>" both yield "dict",
            // while "<dictionary>" yields a different name and is not counted.
            while (nameEnd < n && p[nameEnd] != '>' && p[nameEnd] != '/' && p[nameEnd] != ' ' && p[nameEnd] != '\t'
                   && p[nameEnd] != '\n' && p[nameEnd] != '\r')
                ++nameEnd;
            const QByteArray name = data.mid(nameStart, nameEnd - nameStart);
            const qsizetype close = data.indexOf('>', nameEnd);
            const qsizetype end = close < 0 ? n : close;
            // In "<array/>" the ">" is at 7 and the "/" at 6, so the tag opens nothing and must
            // not raise the depth, as no closing tag will lower it.
            const bool empty = !closing && end > i && p[end - 1] == '/';
            if (name == "array" || name == "dict") {
                // Counts the containers open at this point, not their total: a hundred arrays side
                // by side inside one dict reach depth 2.
                if (closing)
                    --depth;
                else if (!empty && ++depth > kMaxDepth)
                    return limitError(QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth));
            }
            i = end + 1;
        }
    }
    // Only nesting is judged here. Text that is no property list at all can pass and is left for
    // libplist to refuse.
    return {};
}

// Puts the first byte highest: 01 02 gives 1 * 256 + 2 = 258. The caller must have checked that
// the bytes are inside the data and that size is at most 8.
quint64 readBigEndian(const uchar* at, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | at[i];
    return v;
}

// Depth of a binary property list, walked with a stack of its own over the object table. A reference cycle
// shows up as unbounded depth and is refused the same way.
Result<void> checkBinaryDepth(const QByteArray& data)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const quint64 size = quint64(data.size());
    const SystemError damaged = limitError(QStringLiteral("not a property list"));
    // The least that can hold the 8-byte header and the 32-byte trailer; without this the trailer
    // pointer would lie before the data.
    if (size < 8 + 32)
        return damaged;
    const uchar* trailer = bytes + size - 32;
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 objects = readBigEndian(trailer + 8, 8);
    const quint64 top = readBigEndian(trailer + 16, 8);
    const quint64 tableAt = readBigEndian(trailer + 24, 8);
    // Once this passes, every table entry lies inside the data. The count is compared with a
    // quotient because a product could overflow: with 1000 bytes, a table at 900 and 2-byte
    // offsets, at most 50 objects are accepted. Testing tableAt first keeps the subtraction from
    // wrapping.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objects == 0 || top >= objects
        || tableAt >= size || objects > (size - tableAt) / quint64(offsetSize))
        return damaged;
    // Valid only for object numbers below objects; top is checked above and each child before it
    // is pushed.
    const auto offsetOf = [&](quint64 object) { return readBigEndian(bytes + tableAt + object * quint64(offsetSize), offsetSize); };

    struct Pending {
        quint64 object;
        int depth;
    };
    // Pending work lives on the heap, so deep nesting in the data cannot exhaust the call stack.
    // The top object has depth 1.
    std::vector<Pending> stack{{top, 1}};
    // A tree visits each reference once (at most one per byte); sharing may add a few visits per object.
    const qint64 visitLimit = qint64(size) + qint64(std::min<quint64>(objects, size)) * kMaxVisitsPerObject;
    qint64 visits = 0;
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        // With 100 bytes and 3 objects the limit is 100 + 3 * 4 = 112 visits. Without it, a small
        // file whose arrays each name the next one twice would double the work per level, about a
        // million visits after 20 levels.
        if (++visits > visitLimit)
            return limitError(QStringLiteral("too many shared objects"));
        const quint64 at = offsetOf(item.object);
        // Objects must lie before the offset table. As the table starts inside the data, this also
        // keeps the read of the marker in bounds.
        if (at >= tableAt)
            return damaged;
        const uchar marker = bytes[at];
        const int kind = marker >> 4;
        // Arrays (0xA), sets (0xC) and dictionaries (0xD) hold references; everything else is a leaf.
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            continue;
        // Tested after leaves are passed over, so plain values inside the deepest allowed
        // container are still accepted.
        if (item.depth > kMaxDepth)
            return limitError(QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth));
        quint64 count = marker & 0x0F;
        quint64 refsAt = at + 1;
        // A low half of 15 means that the count did not fit and follows as an integer object. For
        // AF 10 14 the integer takes 1 << 0 = 1 byte, the count is 0x14 = 20 and the references
        // start 3 bytes after the marker.
        if (count == 0x0F) {
            if (refsAt >= tableAt || (bytes[refsAt] >> 4) != 0x1)
                return damaged;
            const int intSize = 1 << (bytes[refsAt] & 0x0F);
            if (intSize > 8 || refsAt + 1 + quint64(intSize) > tableAt)
                return damaged;
            count = readBigEndian(bytes + refsAt + 1, intSize);
            refsAt += 1 + quint64(intSize);
        }
        // A dictionary holds one reference for each key and one for each value, so D3 is followed
        // by 6 references.
        const quint64 refs = kind == 0xD ? count * 2 : count;
        // The first test must stay in front: it bounds count by the data size, so the product in
        // the second cannot overflow.
        if (count > size || refsAt + refs * quint64(refSize) > tableAt)
            return damaged;
        for (quint64 r = 0; r < refs; ++r) {
            const quint64 child = readBigEndian(bytes + refsAt + r * quint64(refSize), refSize);
            if (child >= objects)
                return damaged;
            stack.push_back({child, item.depth + 1});
        }
    }
    return {};
}

// Depth starts at 0 here but at 1 in the checks. The deepest container they accept therefore sits
// at kMaxDepth - 1 and its values at kMaxDepth, so nothing that passed them is cut off by the
// limit here.
QVariant toVariant(plist_t node, int depth)
{
    if (!node || depth > kMaxDepth)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        // libplist hands out a copy that the caller must free, so the text is taken into the
        // QString first.
        QString text = QString::fromUtf8(s ? s : "");
        std::free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        // Built with the length, since the data may contain zero bytes.
        QByteArray bytes(d ? d : "", static_cast<qsizetype>(len));
        std::free(d);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // libplist counts from 2001, Qt from 1970: second 0 becomes 978307200000 ms, which is
        // 2001-01-01 UTC. Fractions below a millisecond are dropped.
        const qint64 ms = (static_cast<qint64>(sec) + kAppleEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(static_cast<qsizetype>(n));
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i), depth + 1));
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dictionary. The entries land in a QVariantMap, which
            // sorts by key, so their order in the file is not kept.
            if (!key)
                break;
            map.insert(QString::fromUtf8(key), toVariant(value, depth + 1));
            std::free(key);
        }
        std::free(it);
        return QVariant(map);
    }
    // Other node types become an invalid QVariant; inside a list or dictionary it still takes up
    // its place.
    default:
        return {};
    }
}

// Returns a new node owned by the caller. A child passes to the array or dictionary it is added
// to, so freeing the root frees the whole tree.
plist_t fromVariant(const QVariant& v, int depth)
{
    // Gives an empty string instead of null, so that a parent has a real node to add.
    if (depth > kMaxDepth)
        return plist_new_string("");
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kAppleEpochOffset * 1000;
        qint64 sec = ms / 1000;
        qint64 rem = ms % 1000;
        // C++ division rounds towards zero, but the fraction must not be negative. For -1500 ms it
        // gives -1 s and -500 ms, corrected here to -2 s and +500 ms, the same instant.
        if (rem < 0) {
            rem += 1000;
            --sec;
        }
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(rem * 1000));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t arr = plist_new_array();
        for (const QVariant& item : v.toList())
            plist_array_append_item(arr, fromVariant(item, depth + 1));
        return arr;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value(), depth + 1));
        return dict;
    }
    // The order of a QHash can differ from run to run; sorting the keys makes equal content give
    // equal output. The depth stays the same because the sorted map replaces the hash at its
    // level.
    case QMetaType::QVariantHash: {
        QVariantMap sorted;
        const QVariantHash hash = v.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            sorted.insert(it.key(), it.value());
        return fromVariant(QVariant(sorted), depth);
    }
    // Ordinary strings take this path, and so do types without a case above, which are written as
    // their text form or as an empty string if they have none.
    default:
        return plist_new_string(v.toString().toUtf8().constData());
    }
}

// Follows the types that fromVariant handles, plus strings, and refuses what would only be written
// by its text fallback, such as an invalid value. A type added there needs a case here too.
bool isPlainValue(const QVariant& v, int depth)
{
    if (depth > kMaxDepth)
        return false;
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
    case QMetaType::QString:
    case QMetaType::QStringList:
        return true;
    case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        // Every item must pass, so one unsuitable value deep inside rejects the whole tree. An
        // empty list passes.
        return std::all_of(list.begin(), list.end(), [depth](const QVariant& item) { return isPlainValue(item, depth + 1); });
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        return std::all_of(map.begin(), map.end(), [depth](const QVariant& item) { return isPlainValue(item, depth + 1); });
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = v.toHash();
        return std::all_of(hash.begin(), hash.end(), [depth](const QVariant& item) { return isPlainValue(item, depth + 1); });
    }
    default:
        return false;
    }
}

} // namespace

bool PropertyList::isPropertyListValue(const QVariant& value)
{
    return isPlainValue(value, 0);
}

// The size is tested first, which bounds the work of the scans. Anything without the binary
// signature is scanned as XML.
Result<void> PropertyList::checkLimits(const QByteArray& data)
{
    if (data.size() > kMaxBytes)
        return limitError(QStringLiteral("larger than %1 bytes").arg(kMaxBytes));
    if (data.startsWith("bplist00"))
        return checkBinaryDepth(data);
    return checkXmlDepth(data);
}

Result<QVariant> PropertyList::parse(const QByteArray& data)
{
    if (data.isEmpty())
        return SystemError{QStringLiteral("PropertyList::parse"), 0, QStringLiteral("empty input")};
    if (const Result<void> limits = checkLimits(data); !limits)
        return limits.error();
    plist_t raw = nullptr;
    // libplist's XML reader wants to see the whole document; hand it a NUL-terminated copy.
    QByteArray copy = data;
    plist_from_memory(copy.constData(), static_cast<uint32_t>(copy.size()), &raw);
    // Takes ownership at once, so the tree is freed on every way out. raw stays null when libplist
    // cannot read the data, and that is the only failure test.
    Node root(raw);
    if (!root)
        return SystemError{QStringLiteral("PropertyList::parse"), 0, QStringLiteral("not a property list")};
    return toVariant(root.get(), 0);
}

Result<QVariant> PropertyList::readFile(const QString& path, qint64 maxBytes)
{
    const auto fail = [&](const QString& why) { return SystemError{QStringLiteral("PropertyList::readFile"), 0, why}; };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds are then refused as not regular.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const ScopeGuard closer([fd] { ::close(fd); });
    struct stat st{};
    // Asks about the open descriptor, not the path, so the answer holds for the file being read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));
    // The caller can lower the general cap but not raise it.
    const qint64 limit = std::min(maxBytes, kMaxBytes);
    if (st.st_size > limit)
        return fail(QStringLiteral("larger than %1 bytes").arg(limit));
    // Read to the end rather than trusting the size: the file may grow while it is read, up to the cap.
    QByteArray data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        data.append(buffer, n);
        // Checked after each read, so at most one buffer beyond the limit is held in memory. With
        // a limit of 100000, a growing file is refused after two full reads, at 131072 bytes.
        if (data.size() > limit)
            return fail(QStringLiteral("larger than %1 bytes").arg(limit));
    }
    // An empty file gets this far and is refused by parse as empty input.
    return parse(data);
}

QByteArray PropertyList::toXml(const QVariant& value)
{
    Node root(fromVariant(value, 0));
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &xml, &len);
    // Copies the text because the buffer belongs to libplist and must go back through its own free
    // function. If no text was produced, the result is an empty array.
    QByteArray out(xml ? xml : "", static_cast<qsizetype>(len));
    if (xml)
        plist_to_xml_free(xml);
    return out;
}

// Works as toXml does, but the result starts with the binary signature, by which checkLimits picks
// the object table walk when it is read back.
QByteArray PropertyList::toBinary(const QVariant& value)
{
    Node root(fromVariant(value, 0));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &bin, &len);
    QByteArray out(bin ? bin : "", static_cast<qsizetype>(len));
    if (bin)
        plist_to_bin_free(bin);
    return out;
}
