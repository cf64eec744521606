#pragma once

#include <QIODevice>
#include <QString>
#include <QVariant>

// The settings domain of the current user on the current host, kept as a typed XML
// property list at $XDG_CONFIG_HOME/corvane/<applicationId>.<machine-id>.plist.
// Values are QVariants of the plist's own types: bool, QString, qint64, double and
// QByteArray (raw data). Keys of other types already in the file are kept as they are.
//
// Nothing reaches the disk before synchronize(), which writes a temporary file in the
// same folder and renames it over the old one. A file that cannot be read as a
// dictionary loads as an empty domain and is left in place until the first
// synchronize(), which moves it aside to "<file>.unreadable" rather than lose it.
//
// Main thread only.
class OptionsSerializer {
public:
    explicit OptionsSerializer(const QString& applicationId);
    ~OptionsSerializer();

    OptionsSerializer(const OptionsSerializer&) = delete;
    OptionsSerializer& operator=(const OptionsSerializer&) = delete;

    // A copy of the stored value; an invalid QVariant when the key is missing.
    QVariant objectForKey(const QString& key) const;
    // The stored boolean; false when the key is missing or holds another type.
    bool boolForKey(const QString& key) const;
    // Stores the value; an invalid (or null) QVariant removes the key.
    void setObject(const QVariant& value, const QString& key);
    void setBool(bool value, const QString& key);
    void setInteger(qint64 value, const QString& key);
    void removeObjectForKey(const QString& key);
    QVariant passwordForKey(const QString& key) const { return objectForKey(key); }
    bool setPassword(const QVariant& value, const QString& key)
    {
        setObject(value, key);
        return true;
    }
    // Writes the domain to disk; false when it could not be written.
    bool synchronize();
    // Forgets what is held in memory and reads the file again.
    void reload();
    // Holds the property list in `bytes` instead, as if the file held it: a
    // dictionary is taken, anything else leaves the domain empty and
    // loadFailed() true. Nothing is logged or written.
    void loadFromData(const QByteArray& bytes);

    QString applicationId() const { return _applicationId; }
    // The current user's name and the host marker (the machine id, else the host name).
    QString userName() const { return _userName; }
    QString hostName() const { return _hostName; }
    QString filePath() const;
    // The file existed but could not be read as a property list dictionary.
    bool loadFailed() const { return _loadFailed; }

    // A property list (XML or binary) parsed with libplist: a plist_t the caller
    // frees, or nullptr. Refused before libplist sees them: lists larger than
    // maxFileBytes; a binary list in which a container is referenced more than
    // once (libplist copies shared objects, so a few hundred bytes could expand
    // to gigabytes); containers nested deeper than maxNesting, in either form
    // (libplist frees a tree recursively, so a deep one overflows the stack).
    static constexpr int maxNesting = 64;
    static constexpr qsizetype maxFileBytes = 8 << 20;
    static void* parsePropertyList(const QByteArray& bytes);
    // The first maxFileBytes + 1 bytes of an open file: enough for
    // parsePropertyList() to tell a list that is too large.
    static QByteArray readPropertyListFile(QIODevice& file);

    // $XDG_CONFIG_HOME, or ~/.config when it is unset or relative.
    static QString configHome();
    // The folder of the settings files: <configHome>/corvane.
    static QString settingsFolder();
    // gethostname().
    static QString localHostName();
    // /etc/machine-id under the system root, or the host name when it holds no id.
    static QString currentHostMarker();

private:
    void load();

    QString _applicationId;
    QString _userName;
    QString _hostName;
    void* _dict = nullptr;  // plist_t, a PLIST_DICT
    bool _loadFailed = false;
};
