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

} // namespace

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
    plist_t root = nullptr;
    if (!bytes.isEmpty() && bytes.size() < qsizetype(UINT32_MAX))
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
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
