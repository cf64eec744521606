#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <stdexcept>

// A failed change of the login items (a file that could not be written or removed).
class LoginItemsError : public std::runtime_error {
public:
    LoginItemsError(const QString& name, const QString& reason)
        : std::runtime_error(reason.toStdString()), _name(name), _reason(reason) {}
    QString name() const { return _name; }
    QString reason() const { return _reason; }

private:
    QString _name;
    QString _reason;
};

// The user's login items as XDG autostart entries (*.desktop) in
// $XDG_CONFIG_HOME/autostart, in file-name order. An item's location is the
// bundle its Exec program lies in ("<bundle>/Contents/MacOS/<name>"), or the
// program itself; an entry with no absolute program has no location. Entries the
// user switched off (Hidden=true, which XDG reads as deleted, or
// X-GNOME-Autostart-enabled=false) are not login items.
//
// Changes throw LoginItemsError. Main thread only.
class LoginItemsRegistry {
public:
    LoginItemsRegistry() = delete;

    struct Item {
        QString file;      // the desktop entry
        QString location;  // null when none
        // The record: the location as a file URL under "URL" (absent when none).
        QVariantMap record() const;
    };

    static QString autostartFolder();
    static QList<Item> loginItems();
    // The index of the item whose location is exactly `path`, -1 when none.
    static int indexOfItemWithPath(const QString& path);
    static void removeItemAtIndex(int index);
    // Adds an entry that starts the program at `path` (LaunchAgent::programPath: a
    // bundle's "Contents/MacOS/Corvane Connect", or the installed program itself);
    // `hide` asks the program to start without showing its window (X-Corvane-Hidden).
    static void addItemWithPath(const QString& path, bool hide);

    // The autostart entries, switched off or not: each file and its text.
    using Entries = QMap<QString, QByteArray>;
    static Entries entries();
    // Puts the entries back as `before` holds them: removes those added since
    // for `path` (a location), writes back each one that went or changed.
    static void restoreEntries(const Entries& before, const QString& path);

    static bool loginItemsListContainsItemWithPath(const QString& path);
    // Some item's location, as URL text, contains `text` with each " " written "%20".
    static bool loginItemsListContains(const QString& text);
    // Removes the first such item; false when none matches.
    static bool removeLoginItemThatContains(const QString& text);

    // The location written as URL text ("file:///opt/Corvane%20Connect").
    static QString locationURLText(const QString& location);
    // The Exec value that starts `program` (quoted by the desktop entry rules).
    static QString execValueFor(const QString& program);
    // The program an Exec value starts; null when it has none.
    static QString programOfExecValue(const QString& exec);
};
