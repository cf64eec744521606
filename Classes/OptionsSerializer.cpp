#include "OptionsSerializer.h"

#include "Logger.h"
#include "SystemRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

plist_t asPlist(void* p) { return static_cast<plist_t>(p); }

QVariant toVariant(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    case PLIST_STRING: {
        // By pointer and length: a binary plist's string may hold a zero byte,
        // on which libplist's copying getter aborts the program.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return QVariant(text ? QString::fromUtf8(text, qsizetype(length)) : QString(QLatin1String("")));
    }
    case PLIST_UINT: {
        // libplist keeps integers as 64-bit words; negative numbers round-trip as signed.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return QVariant(qint64(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        QByteArray value(bytes ? bytes : "", bytes ? qsizetype(length) : 0);
        std::free(bytes);
        return QVariant(value);
    }
    default:
        return {};
    }
}

plist_t fromVariant(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    default:
        return nullptr;
    }
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Big-endian unsigned number of `size` bytes at `at`; false when out of range.
bool readNumber(const QByteArray& bytes, qsizetype at, int size, uint64_t& value)
{
    if (size < 1 || size > 8 || at < 0 || at > bytes.size() - size)
        return false;
    value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | uint8_t(bytes[at + i]);
    return true;
}

// A binary property list ("bplist00") whose containers form a tree no deeper
// than `maxNesting`: each array, set or dictionary is referenced at most once.
// Leaves (texts, numbers, data) may be shared, as writers do. Anything that
// does not hold together is refused too.
bool binaryListIsATree(const QByteArray& bytes, int maxNesting)
{
    constexpr qsizetype kTrailer = 32;
    if (bytes.size() < 8 + kTrailer)
        return false;
    const qsizetype trailer = bytes.size() - kTrailer;
    const int offsetSize = uint8_t(bytes[trailer + 6]);
    const int refSize = uint8_t(bytes[trailer + 7]);
    uint64_t objects = 0, top = 0, table = 0;
    if (!readNumber(bytes, trailer + 8, 8, objects) || !readNumber(bytes, trailer + 16, 8, top)
        || !readNumber(bytes, trailer + 24, 8, table))
        return false;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objects == 0 || top >= objects
        || objects > uint64_t(bytes.size()) || table > uint64_t(trailer)
        || objects * uint64_t(offsetSize) > uint64_t(trailer) - table)
        return false;

    const auto offsetOf = [&](uint64_t object, qsizetype& offset) {
        uint64_t value = 0;
        if (!readNumber(bytes, qsizetype(table + object * uint64_t(offsetSize)), offsetSize, value) || value < 8
            || value >= table)
            return false;
        offset = qsizetype(value);
        return true;
    };
    // A container's references: where they start and how many there are.
    const auto referencesOf = [&](uint64_t object, bool& container, qsizetype& start, uint64_t& count) {
        qsizetype offset = 0;
        if (!offsetOf(object, offset))
            return false;
        const uint8_t marker = uint8_t(bytes[offset]);
        const uint8_t kind = marker >> 4;
        container = kind == 0xA || kind == 0xC || kind == 0xD;
        if (!container)
            return true;
        count = marker & 0x0F;
        start = offset + 1;
        if (count == 0x0F) {
            // The count follows as an integer object: 0x1n, then 2^n bytes.
            if (uint64_t(start) >= table)
                return false;
            const uint8_t intMarker = uint8_t(bytes[start]);
            if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3)
                return false;
            const int size = 1 << (intMarker & 0x0F);
            if (!readNumber(bytes, start + 1, size, count))
                return false;
            start += 1 + size;
        }
        if (kind == 0xD)
            count *= 2;
        return count <= uint64_t(table) && uint64_t(start) + count * uint64_t(refSize) <= table;
    };

    std::vector<uint8_t> seen(objects, 0);
    // Depth-first over the containers, without recursion.
    struct Frame {
        uint64_t object;
        int depth;
    };
    std::vector<Frame> stack{{top, 1}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        bool container = false;
        qsizetype start = 0;
        uint64_t count = 0;
        if (!referencesOf(frame.object, container, start, count))
            return false;
        if (!container)
            continue;
        if (seen[frame.object] || frame.depth > maxNesting)
            return false;
        seen[frame.object] = 1;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t ref = 0;
            if (!readNumber(bytes, start + qsizetype(i) * refSize, refSize, ref) || ref >= objects)
                return false;
            stack.push_back({ref, frame.depth + 1});
        }
    }
    return true;
}

// The index of the '>' that closes the markup starting before `from`, or -1
// when a '<' comes first, a '>' stands inside double quotes, or the text ends.
// Markup of that shape ends at its first '>' for a reader that skips quoted
// text and for one that does not alike.
qsizetype markupEnd(const QByteArray& bytes, qsizetype from)
{
    bool quoted = false;
    for (qsizetype i = from; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == '<')
            return -1;
        else if (c == '>')
            return quoted ? -1 : i;
    }
    return -1;
}

// An XML property list whose elements nest no deeper than `maxDepth`, read in
// one pass without recursion, with comments, CDATA sections, processing
// instructions and the document type skipped as libplist skips them. Every
// element counts, whatever its name, so the depth found is never below
// libplist's. Markup this scan cannot place with certainty (a document type
// with an internal subset, an unknown "<!" form, a stray '<') is refused.
bool xmlNestingWithin(const QByteArray& bytes, int maxDepth)
{
    const QByteArrayView text(bytes);
    int depth = 0;
    for (qsizetype at = text.indexOf('<'); at >= 0; at = text.indexOf('<', at)) {
        const QByteArrayView rest = text.sliced(at);
        qsizetype end = -1;
        if (rest.startsWith("<!--")) {
            // Unterminated: libplist stops there, and so may we.
            end = text.indexOf("-->", at + 4);
            if (end < 0)
                return true;
            at = end + 3;
        } else if (rest.startsWith("<![CDATA[")) {
            end = text.indexOf("]]>", at + 9);
            if (end < 0)
                return true;
            at = end + 3;
        } else if (rest.startsWith("<?")) {
            end = markupEnd(bytes, at + 2);
            if (end < 0 || bytes[end - 1] != '?')
                return false;
            at = end + 1;
        } else if (rest.startsWith("<!DOCTYPE")) {
            end = markupEnd(bytes, at + 9);
            if (end < 0 || text.sliced(at, end - at).contains('['))
                return false;
            at = end + 1;
        } else if (rest.startsWith("<!")) {
            return false;
        } else if (rest.startsWith("</")) {
            end = markupEnd(bytes, at + 2);
            if (end < 0)
                return false;
            depth = std::max(depth - 1, 0);
            at = end + 1;
        } else {
            end = markupEnd(bytes, at + 1);
            if (end < 0)
                return false;
            // "<name/>" holds nothing.
            if (bytes[end - 1] != '/' && ++depth > maxDepth)
                return false;
            at = end + 1;
        }
    }
    return true;
}

} // namespace

void* OptionsSerializer::parsePropertyList(const QByteArray& bytes)
{
    if (bytes.isEmpty() || bytes.size() > maxFileBytes)
        return nullptr;
    if (bytes.startsWith("bplist00")) {
        if (!binaryListIsATree(bytes, maxNesting))
            return nullptr;
    } else if (!xmlNestingWithin(bytes, maxNesting + 2)) {
        // The plist element and a value's own element stand beside the containers.
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    return root;
}

QByteArray OptionsSerializer::readPropertyListFile(QIODevice& file)
{
    return file.read(maxFileBytes + 1);
}

OptionsSerializer::OptionsSerializer(const QString& applicationId)
    : _applicationId(applicationId)
    , _hostName(currentHostMarker())
{
    if (const passwd* pw = getpwuid(getuid()))
        _userName = QString::fromLocal8Bit(pw->pw_name);
    load();
}

OptionsSerializer::~OptionsSerializer()
{
    plist_free(asPlist(_dict));
}

QString OptionsSerializer::configHome()
{
    const QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // The XDG base directory rules ignore a relative value.
    return base.startsWith(QLatin1Char('/')) ? base : QDir::homePath() + QStringLiteral("/.config");
}

QString OptionsSerializer::settingsFolder()
{
    return configHome() + QStringLiteral("/corvane");
}

QString OptionsSerializer::localHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return QStringLiteral("localhost");
    return QString::fromLocal8Bit(name);
}

QString OptionsSerializer::currentHostMarker()
{
    QFile file(systemPath(QStringLiteral("/etc/machine-id")));
    if (file.open(QIODevice::ReadOnly)) {
        const QString id = QString::fromLatin1(file.read(256)).trimmed();
        static const QRegularExpression kMachineId(QStringLiteral("^[0-9a-f]{32}$"));
        if (kMachineId.match(id).hasMatch())
            return id;
    }
    // Host names hold no "/", but the marker ends up in a file name.
    return localHostName().replace(QLatin1Char('/'), QLatin1Char('_'));
}

QString OptionsSerializer::filePath() const
{
    return settingsFolder() + QLatin1Char('/') + _applicationId + QLatin1Char('.') + _hostName
        + QStringLiteral(".plist");
}

void OptionsSerializer::reload()
{
    plist_free(asPlist(_dict));
    _dict = nullptr;
    _loadFailed = false;
    load();
}

void OptionsSerializer::loadFromData(const QByteArray& bytes)
{
    plist_free(asPlist(_dict));
    _dict = plist_new_dict();
    _loadFailed = false;
    plist_t root = asPlist(parsePropertyList(bytes));
    if (root && plist_get_node_type(root) == PLIST_DICT) {
        plist_free(asPlist(_dict));
        _dict = root;
        return;
    }
    plist_free(root);
    _loadFailed = true;
}

void OptionsSerializer::load()
{
    _dict = plist_new_dict();
    QFile file(filePath());
    if (!file.exists())
        return;
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    loadFromData(bytes);
    if (!_loadFailed)
        return;
    Logger::sharedLogger()->error(QStringLiteral("The settings file %1 could not be read; using the default settings.")
                                      .arg(filePath()));
}

QVariant OptionsSerializer::objectForKey(const QString& key) const
{
    plist_t node = plist_dict_get_item(asPlist(_dict), key.toUtf8().constData());
    return node ? toVariant(node) : QVariant();
}

bool OptionsSerializer::boolForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

void OptionsSerializer::setObject(const QVariant& value, const QString& key)
{
    const QByteArray name = key.toUtf8();
    // Qt 6's QVariant::isNull() no longer looks inside: a null text or data is "nothing" too.
    const bool nothing = !value.isValid() || value.isNull()
        || (value.typeId() == QMetaType::QString && value.toString().isNull())
        || (value.typeId() == QMetaType::QByteArray && value.toByteArray().isNull());
    if (nothing) {
        plist_dict_remove_item(asPlist(_dict), name.constData());
        return;
    }
    if (plist_t node = fromVariant(value))
        plist_dict_set_item(asPlist(_dict), name.constData(), node);
}

void OptionsSerializer::setBool(bool value, const QString& key)
{
    setObject(QVariant(value), key);
}

void OptionsSerializer::setInteger(qint64 value, const QString& key)
{
    setObject(QVariant(value), key);
}

void OptionsSerializer::removeObjectForKey(const QString& key)
{
    plist_dict_remove_item(asPlist(_dict), key.toUtf8().constData());
}

bool OptionsSerializer::synchronize()
{
    const QString folder = settingsFolder();
    // The folder holds nothing but this user's settings: private to the user.
    QDir().mkpath(QFileInfo(folder).path());
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        Logger::sharedLogger()->error(QStringLiteral("Could not create the settings folder %1").arg(folder));
        return false;
    }
    const QString path = filePath();
    const QByteArray target = QFile::encodeName(path);
    if (_loadFailed) {
        // Keep what we could not read; the user may want it back.
        const QByteArray aside = target + ".unreadable";
        if (::rename(target.constData(), aside.constData()) != 0 && errno != ENOENT) {
            Logger::sharedLogger()->error(QStringLiteral("Could not move the unreadable settings file %1 aside").arg(path));
            return false;
        }
        _loadFailed = false;
    }

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(asPlist(_dict), &xml, &length);
    if (!xml)
        return false;

    // The domain holds the password blobs: the file is the user's alone.
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    bool ok = fd >= 0;
    if (ok) {
        ok = writeAll(fd, xml, length) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.constData(), target.constData()) == 0;
        if (!ok)
            ::unlink(temp.constData());
    }
    plist_to_xml_free(xml);
    if (!ok)
        Logger::sharedLogger()->error(QStringLiteral("Could not write the settings file %1").arg(path));
    return ok;
}
