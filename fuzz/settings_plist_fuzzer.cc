// The settings file as the program reads it at start-up: any bytes in the
// settings plist (XML or binary), every stored key read back with its type
// check, and the two password blobs decrypted and decoded as the settings
// load does.
#include "OptionsSerializer.h"
#include "PasswordBlob.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QVariant>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

const char* const kKeys[] = {
    "shouldRememberPassword", "hasAskedForAnalyticsPermissions", "shouldTrackAnalytics", "serviceKey",
    "agentKey", "updateKey", "alwaysAllowAutoVNCStartKey", "autoManageVNCPasswordKey",
    "displayedJingle0.6.19Notice", "usernameKey", "hostnameKey", "hostIDKey", "applicationBundlePathKey",
    "googleConnectionMethod", "lastSavedAppKitNumber", "passwordKey", "prevSetVNCPwdKey",
};

std::unique_ptr<OptionsSerializer> serializer;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No settings file: the domain starts empty and each input replaces it.
    char folder[] = "/tmp/settings-fuzz-XXXXXX";
    if (!mkdtemp(folder))
        std::abort();
    setenv("XDG_CONFIG_HOME", folder, 1);
    setenv("CORVANE_SYSTEM_ROOT", folder, 1);
    serializer = std::make_unique<OptionsSerializer>(QStringLiteral("com.corvane.connect.mac"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    serializer->loadFromData(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    for (const char* key : kKeys) {
        const QString name = QString::fromLatin1(key);
        const QVariant value = serializer->objectForKey(name);
        (void)serializer->boolForKey(name);
        if (value.typeId() == QMetaType::QString)
            (void)value.toString().size();
        if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double)
            (void)value.toDouble();
        if (value.typeId() == QMetaType::QByteArray) {
            const std::optional<QByteArray> plain = dataDecryptedWithPassword(value.toByteArray(), QStringLiteral("corvanesalt"));
            if (plain) {
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                const QString text = decoder.decode(*plain);
                (void)text.size();
            }
        }
    }
    return 0;
}
