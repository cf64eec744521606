/*
 * Treats the user's XDG autostart desktop entries as login items. loginItems() scans the autostart
 * folder in file-name order, reads each file's [Desktop Entry] keys, skips switched-off entries,
 * and takes each item's location from its Exec program, cutting a "/Contents/MacOS/<name>" tail.
 * The index-based calls rescan the folder each time, so an index holds only while no entry file is
 * added or removed in between. Writes go through QSaveFile, and failures throw LoginItemsError.
 * entries() and restoreEntries() form a snapshot and rollback pair around a change.
 */
#include "LoginItemsRegistry.h"

#include "LaunchAgent.h"
#include "OptionsSerializer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

namespace {

// The [Desktop Entry] group's keys (later groups, such as actions, are not ours to read).
QMap<QString, QString> desktopEntryKeys(const QString& file)
{
    QMap<QString, QString> keys;
    QFile f(file);
    // An unreadable file yields no keys, so it is still listed as an item, with a null location.
    if (!f.open(QIODevice::ReadOnly))
        return keys;
    bool inGroup = false;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header stops reading; a later "[Desktop Entry]" header starts it
            // again.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The first value of a key wins. eq > 0 drops lines with no "=" or an empty key. Localized
        // keys such as "Name[de]" stay separate keys.
        if (inGroup && eq > 0 && !keys.contains(line.left(eq).trimmed()))
            keys.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return keys;
}

// The string escapes of desktop entry values: \s \n \t \r \\.
QString unescapeValue(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone trailing backslash is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Unknown escapes drop the backslash and keep the next character, so "\\\\" becomes "\\".
        const QChar n = value.at(++i);
        if (n == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (n == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (n == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (n == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += n;
    }
    return out;
}

QString locationOfProgram(const QString& program)
{
    if (!program.startsWith(QLatin1Char('/')))
        return {};
    // "/opt/App.app/Contents/MacOS/App" gives "/opt/App.app"; any other absolute program is its
    // own location, and a relative one gets a null location.
    static const QRegularExpression kInBundle(QStringLiteral("^(.+)/Contents/MacOS/[^/]+$"));
    const QRegularExpressionMatch match = kInBundle.match(program);
    return match.hasMatch() ? match.captured(1) : program;
}

void writeEntryFile(const QString& file, const QByteArray& text)
{
    QSaveFile out(file);
    // QSaveFile replaces the target only on commit, so a failed write leaves the old entry as it
    // was.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) < 0 || !out.commit())
        throw LoginItemsError(QStringLiteral("LoginItemsError"),
                              QStringLiteral("Could not write %1: %2").arg(file, out.errorString()));
}

void removeEntryFile(const QString& name)
{
    QFile file(name);
    if (!file.remove())
        throw LoginItemsError(QStringLiteral("LoginItemsError"),
                              QStringLiteral("Could not remove %1: %2").arg(name, file.errorString()));
}

bool isSwitchedOff(const QMap<QString, QString>& keys)
{
    // A missing key compares as empty and never switches an entry off.
    return keys.value(QStringLiteral("Hidden")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || keys.value(QStringLiteral("X-GNOME-Autostart-enabled")).compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

} // namespace

QVariantMap LoginItemsRegistry::Item::record() const
{
    QVariantMap map;
    if (!location.isNull())
        map.insert(QStringLiteral("URL"), QUrl::fromLocalFile(location));
    return map;
}

QString LoginItemsRegistry::autostartFolder()
{
    return OptionsSerializer::configHome() + QStringLiteral("/autostart");
}

QString LoginItemsRegistry::locationURLText(const QString& location)
{
    return QUrl::fromLocalFile(location).toString(QUrl::FullyEncoded);
}

QString LoginItemsRegistry::execValueFor(const QString& program)
{
    // Inside double quotes `"`, `` ` ``, `$` and `\` take a backslash; the value's own
    // string escaping then doubles every backslash. "%" is a field code unless doubled.
    QString quoted;
    // The quote layer comes first, and the string-escape doubling is applied on top of it. For
    // example, /opt/a"b$c becomes /opt/a\"b\$c, then "/opt/a\\"b\\$c" with the quotes added, and
    // 50% becomes 50%%.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString LoginItemsRegistry::programOfExecValue(const QString& exec)
{
    // unescapeValue undoes the string layer and the loop undoes the quote layer. "/opt/a\\"b\\$c"
    // comes back as /opt/a"b$c, which mirrors execValueFor.
    const QString value = unescapeValue(exec).trimmed();
    QString program;
    if (value.startsWith(QLatin1Char('"'))) {
        qsizetype i = 1;
        for (; i < value.size() && value.at(i) != QLatin1Char('"'); ++i) {
            if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size())
                ++i;
            program += value.at(i);
        }
        if (i >= value.size())
            return {};  // unterminated quote
    } else {
        // Without quotes the program ends at the first space, so field codes such as %U that
        // follow are dropped.
        program = value.section(QLatin1Char(' '), 0, 0);
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    // An empty result is returned as a null string, which the location check treats as no program.
    return program.isEmpty() ? QString() : program;
}

QList<LoginItemsRegistry::Item> LoginItemsRegistry::loginItems()
{
    QList<Item> items;
    const QDir folder(autostartFolder());
    // Sorting by name fixes the order that the indexes handed out by this class depend on.
    const QStringList names = folder.entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString file = folder.filePath(name);
        const QMap<QString, QString> keys = desktopEntryKeys(file);
        if (isSwitchedOff(keys))
            continue;
        items.append(Item{file, locationOfProgram(programOfExecValue(keys.value(QStringLiteral("Exec"))))});
    }
    return items;
}

int LoginItemsRegistry::indexOfItemWithPath(const QString& path)
{
    const QList<Item> items = loginItems();
    // cleanPath on both sides makes "/opt/x/" match "/opt/x". Symbolic links are not resolved.
    const QString wanted = QDir::cleanPath(path);
    for (int i = 0; i < items.size(); ++i) {
        if (!items[i].location.isNull() && QDir::cleanPath(items[i].location) == wanted)
            return i;
    }
    return -1;
}

void LoginItemsRegistry::removeItemAtIndex(int index)
{
    const QList<Item> items = loginItems();
    // The list is read again here, so an index from an earlier scan can name a different entry if
    // the folder changed.
    if (index < 0 || index >= items.size())
        throw LoginItemsError(QStringLiteral("NSRangeException"), QStringLiteral("No login item at index %1").arg(index));
    removeEntryFile(items[index].file);
}

void LoginItemsRegistry::addItemWithPath(const QString& path, bool hide)
{
    const QString program = LaunchAgent::programPath(path);
    // A newline would end the Exec line and start a new key. A relative program would get no
    // location, and the entry could never be found again.
    if (!program.startsWith(QLatin1Char('/')) || program.contains(QLatin1Char('\n'))
        || program.contains(QLatin1Char('\r')))
        throw LoginItemsError(QStringLiteral("NSInvalidArgumentException"),
                              QStringLiteral("Not a usable location: %1").arg(path));
    const QString folder = autostartFolder();
    if (!QDir().mkpath(folder))
        throw LoginItemsError(QStringLiteral("LoginItemsError"), QStringLiteral("Could not create %1").arg(folder));

    // The same location again rewrites its own entry; otherwise a name no other entry has.
    QString file;
    // A live entry for the same location is rewritten in place, so it is never listed twice. A
    // switched-off one is not an item, so a new file is made beside it.
    const int existing = indexOfItemWithPath(path);
    if (existing >= 0) {
        file = loginItems().at(existing).file;
    } else {
        file = folder + QStringLiteral("/corvane-connect.desktop");
        // This tries the base name, then "-2", "-3" and so on. Any existing file blocks a name,
        // even one that is switched off.
        for (int n = 2; QFileInfo::exists(file); ++n)
            file = folder + QStringLiteral("/corvane-connect-%1.desktop").arg(n);
    }

    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvane Connect\n");
    text += QStringLiteral("Exec=") + execValueFor(program) + QLatin1Char('\n');
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    if (hide)
        text += QStringLiteral("X-Corvane-Hidden=true\n");
    writeEntryFile(file, text.toUtf8());
}

LoginItemsRegistry::Entries LoginItemsRegistry::entries()
{
    Entries found;
    const QDir folder(autostartFolder());
    // Switched-off entries are kept too, byte for byte, so a rollback restores them exactly.
    // Unreadable files are left out of the snapshot.
    for (const QString& name : folder.entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            found.insert(file.fileName(), file.readAll());
    }
    return found;
}

void LoginItemsRegistry::restoreEntries(const Entries& before, const QString& path)
{
    const QString wanted = QDir::cleanPath(path);
    for (const Item& item : loginItems()) {
        // Entries added since the snapshot are removed only when they point at `path`; new entries
        // for other locations stay.
        if (!before.contains(item.file) && !item.location.isNull() && QDir::cleanPath(item.location) == wanted)
            removeEntryFile(item.file);
    }
    for (auto entry = before.cbegin(); entry != before.cend(); ++entry) {
        QFile now(entry.key());
        // Unchanged files are not rewritten. A file removed since the snapshot fails to open and
        // is written back.
        if (now.open(QIODevice::ReadOnly) && now.readAll() == entry.value())
            continue;
        writeEntryFile(entry.key(), entry.value());
    }
}

bool LoginItemsRegistry::loginItemsListContainsItemWithPath(const QString& path)
{
    return indexOfItemWithPath(path) != -1;
}

namespace {
int indexOfFirstContaining(const QString& text)
{
    const QString needle = QString(text).replace(QLatin1Char(' '), QStringLiteral("%20"));
    const QList<LoginItemsRegistry::Item> items = LoginItemsRegistry::loginItems();
    for (int i = 0; i < items.size(); ++i) {
        if (!items[i].location.isNull() && LoginItemsRegistry::locationURLText(items[i].location).contains(needle))
            return i;
    }
    return -1;
}
} // namespace

bool LoginItemsRegistry::loginItemsListContains(const QString& text)
{
    return indexOfFirstContaining(text) != -1;
}

bool LoginItemsRegistry::removeLoginItemThatContains(const QString& text)
{
    // The lookup here and removeItemAtIndex() each rescan the folder, so a change in between can
    // remove a different entry.
    const int index = indexOfFirstContaining(text);
    if (index < 0)
        return false;
    removeItemAtIndex(index);
    return true;
}
