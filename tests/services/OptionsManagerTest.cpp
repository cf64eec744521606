/*
 * Tests OptionsManager's settings storage and OptionsSerializer's property-list file: what a first
 * run and a save write, and how each key's type comes back. It also covers passwords stored as
 * encrypted blobs, how the VNC password reaches the recorded screen-sharing calls, and unreadable
 * or hostile files. StoredPlist reads the written file independently with libplist, while the
 * fixture's storeAndParse checks that the serializer's load and parsePropertyList agree on whether
 * bytes load. binaryList and nestedXml build files that expand or nest past the serializer's
 * limits. HostIdentityTest moves the process into a private network namespace to build interfaces,
 * and a last test checks systemPath under CORVANE_SYSTEM_ROOT.
 */
#include "OptionsManager.h"
#include "OptionsSerializer.h"
#include "PasswordBlob.h"
#include "ScopedEnv.h"
#include "SettingsTestRoot.h"
#include "SystemRoot.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>

#include <plist/plist.h>

#include "NetUtilities.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/stat.h>

namespace {

// The stored file read back with libplist itself.
class StoredPlist {
public:
    // Empty input skips parsing and leaves _root null, so isDict is false and every type() is
    // PLIST_NONE.
    explicit StoredPlist(const QByteArray& xml)
    {
        if (!xml.isEmpty())
            plist_from_xml(xml.constData(), uint32_t(xml.size()), &_root);
    }
    ~StoredPlist() { plist_free(_root); }
    // The destructor frees _root, so copying is disabled; a copy would free the same tree twice.
    StoredPlist(const StoredPlist&) = delete;
    StoredPlist& operator=(const StoredPlist&) = delete;

    bool isDict() const { return _root && plist_get_node_type(_root) == PLIST_DICT; }
    // A missing key, or a root that is not a dictionary, gives PLIST_NONE, which lets tests show a
    // key is absent.
    plist_type type(const char* key) const
    {
        plist_t node = isDict() ? plist_dict_get_item(_root, key) : nullptr;
        return node ? plist_get_node_type(node) : PLIST_NONE;
    }
    // boolean, data and string read without checking the type; the tests use them only on keys
    // they expect to exist.
    bool boolean(const char* key) const
    {
        uint8_t v = 0;
        plist_get_bool_val(plist_dict_get_item(_root, key), &v);
        return v != 0;
    }
    // Copies the bytes libplist allocates into a QByteArray of their exact length, which can
    // include zero bytes, then frees libplist's copy.
    QByteArray data(const char* key) const
    {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(plist_dict_get_item(_root, key), &bytes, &length);
        QByteArray out(bytes, qsizetype(length));
        free(bytes);
        return out;
    }
    QString string(const char* key) const
    {
        char* text = nullptr;
        plist_get_string_val(plist_dict_get_item(_root, key), &text);
        QString out = QString::fromUtf8(text);
        free(text);
        return out;
    }
    // Returns 0 when the root is missing or not a dictionary.
    uint32_t size() const { return isDict() ? plist_dict_get_size(_root) : 0; }

private:
    plist_t _root = nullptr;
};

class OptionsManagerTest : public testing::Test {
protected:
    OptionsManagerPtr load() { return OptionsManagerPtr(OptionsManagerTestPeer::create()); }
    // Parses the settings file as it is on disk at each call.
    StoredPlist stored() const { return StoredPlist(world.readFile(world.settingsFile())); }
    // `bytes` as the settings file: the store and the parser agree on whether
    // it loads. The parsed list (the caller frees it), or nullptr.
    plist_t storeAndParse(const QByteArray& bytes, bool loads)
    {
        // writeFile takes a path relative to the sandbox, so the absolute path is cut after
        // world.dir's path and its separator.
        world.writeFile(QFileInfo(world.settingsFile()).absoluteFilePath().mid(world.dir.path().size() + 1), bytes);
        // Constructing the serializer loads the file just written, and loadFailed must be the
        // opposite of `loads`. parsePropertyList then judges the same bytes on its own.
        OptionsSerializer store(QStringLiteral("com.corvane.connect.mac"));
        EXPECT_EQ(store.loadFailed(), !loads);
        plist_t root = static_cast<plist_t>(OptionsSerializer::parsePropertyList(bytes));
        EXPECT_EQ(root != nullptr, loads);
        return root;
    }

    SettingsTestRoot world;
};

// A first run takes defaults and writes nothing, neither the file nor its folder, even after
// hostID() and hostname() have been computed.
TEST_F(OptionsManagerTest, FirstRunTakesDefaultsAndWritesNothing)
{
    auto options = load();
    EXPECT_TRUE(options->firstRun());
    EXPECT_TRUE(options->displayed_jingle_0_6_19_notice());
    EXPECT_EQ(options->applicationBundlePath(), world.bundlePath);
    EXPECT_FALSE(options->autoManageVNCPassword());  // the build stands for a framework above 1110
    EXPECT_TRUE(options->shouldRememberPassword());
    EXPECT_TRUE(options->isUpdateEnabled());
    EXPECT_EQ(options->username(), QString());
    // -1 is the default when no framework number was ever saved.
    EXPECT_EQ(options->lastSavedAppKitNumber(), -1.0);
    options->hostID();
    options->hostname();
    EXPECT_FALSE(QFileInfo::exists(world.settingsFile()));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(world.settingsFile()).path()));
}

// One save writes every key with a fixed plist type and owner-only modes, and a new load reads
// each value back.
TEST_F(OptionsManagerTest, SaveWritesEveryKeyWithItsTypeAndTheNextLaunchReadsThemBack)
{
    {
        auto options = load();
        options->setUsername(QStringLiteral("anna@example.org"));
        options->setPassword(QStringLiteral("pässword-1"));
        options->setHasAskedForAnalyticsPermissions(true);
        options->setShouldTrackAnalytics(true);
        options->setAlwaysAllowAutoVNCStart(true);
        options->setGoogleConnectionMethod(2);
        options->setIsUpdateEnabled(false);
        options->saveOptions();
    }
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(world.settingsFile()).constData(), &st), 0);
    // The file is 0600 and its folder 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(QFileInfo(world.settingsFile()).path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const QByteArray xml = world.readFile(world.settingsFile());
    // The password's UTF-8 bytes must not appear anywhere in the file.
    EXPECT_FALSE(xml.contains("p\xc3\xa4ssword")) << "the password is stored only as a blob";
    const StoredPlist file(xml);
    ASSERT_TRUE(file.isDict());
    for (const char* key : {"shouldRememberPassword", "hasAskedForAnalyticsPermissions", "shouldTrackAnalytics",
                            "serviceKey", "agentKey", "updateKey", "alwaysAllowAutoVNCStartKey",
                            "autoManageVNCPasswordKey", "displayedJingle0.6.19Notice"})
        EXPECT_EQ(file.type(key), PLIST_BOOLEAN) << key;
    for (const char* key : {"usernameKey", "hostnameKey", "hostIDKey", "applicationBundlePathKey"})
        EXPECT_EQ(file.type(key), PLIST_STRING) << key;
    EXPECT_EQ(file.type("googleConnectionMethod"), PLIST_UINT);
    EXPECT_EQ(file.type("lastSavedAppKitNumber"), PLIST_REAL);
    EXPECT_EQ(file.type("passwordKey"), PLIST_DATA);
    EXPECT_EQ(file.type("prevSetVNCPwdKey"), PLIST_NONE);  // only written when the VNC password is managed
    // Nine booleans, four strings, one uint, one real and one data make 16, so no key beyond these
    // is written.
    EXPECT_EQ(file.size(), 16u);
    // The blob decrypts, under the default pass phrase, to the UTF-8 password.
    EXPECT_EQ(dataDecryptedWithPassword(file.data("passwordKey"), QStringLiteral("corvanesalt")),
              QString::fromUtf8("pässword-1").toUtf8());

    auto again = load();
    EXPECT_FALSE(again->firstRun());
    EXPECT_EQ(again->username(), QStringLiteral("anna@example.org"));
    EXPECT_EQ(again->password(), QString::fromUtf8("pässword-1"));
    EXPECT_TRUE(again->hasAskedForAnalyticsPermissions());
    EXPECT_TRUE(again->shouldTrackAnalytics());
    EXPECT_TRUE(again->alwaysAllowAutoVNCStart());
    EXPECT_FALSE(again->isUpdateEnabled());
    EXPECT_EQ(again->googleConnectionMethod(), 2);
    // The save records the build's appKitVersionNumber, and the next load reads that back.
    EXPECT_EQ(again->lastSavedAppKitNumber(), OptionsManager::appKitVersionNumber);
    EXPECT_TRUE(again->displayed_jingle_0_6_19_notice());
}

// Not remembering still writes a passwordKey: a 48-byte blob that decrypts to empty text, and the
// next load's password is empty.
TEST_F(OptionsManagerTest, NotRememberingThePasswordStoresTheBlobOfTheEmptyText)
{
    {
        auto options = load();
        options->setPassword(QStringLiteral("secret"));
        options->setShouldRememberPassword(false);
        options->saveOptions();
    }
    const QByteArray blob = stored().data("passwordKey");
    EXPECT_EQ(blob.size(), 48);
    EXPECT_EQ(dataDecryptedWithPassword(blob, QStringLiteral("corvanesalt")), QByteArray(""));
    EXPECT_EQ(load()->password(), QString());
}

// Saving keeps serviceKey true in the file, while the manager in memory turns the service off
// because the agent is off.
TEST_F(OptionsManagerTest, LoginItemWithoutAgentIsStoredOnButTurnedOffInMemory)
{
    auto options = load();
    options->setIsServiceEnabled(true);
    options->setIsAgentEnabled(false);
    options->saveOptions();
    EXPECT_TRUE(stored().boolean("serviceKey"));
    EXPECT_FALSE(options->isServiceEnabled());
}

// The placeholder is never sent. The real password is sent once across two saves, cut to its first
// eight characters ("longerthan8" becomes "longerth"), and it never reaches the log.
TEST_F(OptionsManagerTest, VncPasswordReachesScreenSharingOnceAndNeverThePlaceholder)
{
    world.setManagedServerRunning();
    auto options = load();
    options->setVncPassword(OptionsManager::placeholderPassword());
    options->saveOptions();
    EXPECT_TRUE(world.screenSharingCalls().isEmpty());

    options->setVncPassword(QStringLiteral("longerthan8"));
    options->saveOptions();
    options->saveOptions();
    // The recorded calls are read after finishRootWork(), as in every test that checks them.
    finishRootWork();
    EXPECT_EQ(world.screenSharingCalls(), (QStringList{QStringLiteral("managed"), QStringLiteral("setpwd|longerth")}));
    // With the password not managed, no previous password is stored.
    EXPECT_EQ(stored().type("prevSetVNCPwdKey"), PLIST_NONE);
    EXPECT_FALSE(world.logSinceStart().contains(QStringLiteral("longerth")));
}

// When managed, the current password is fetched first ("getpwd") and kept as prevSetVNCPwd, stored
// encrypted, before the new one is set.
TEST_F(OptionsManagerTest, ManagedVncPasswordKeepsTheOldOneBeforeSettingTheNew)
{
    // This file holds what the getpwd call returns.
    world.writeFile("root/vnc-password", "oldpw");
    world.setManagedServerRunning();
    auto options = load();
    options->setAutoManageVNCPassword(true);
    options->setVncPassword(QStringLiteral("newpw"));
    options->saveOptions();
    finishRootWork();
    EXPECT_EQ(world.screenSharingCalls(),
              (QStringList{QStringLiteral("managed"), QStringLiteral("getpwd"), QStringLiteral("setpwd|newpw")}));
    EXPECT_EQ(options->prevSetVNCPwd(), QStringLiteral("oldpw"));
    EXPECT_EQ(dataDecryptedWithPassword(stored().data("prevSetVNCPwdKey"), QStringLiteral("corvanesalt")),
              QByteArray("oldpw"));
    EXPECT_EQ(load()->prevSetVNCPwd(), QStringLiteral("oldpw"));
}

// Beside a server of the user's own the new password waits, with no root
// run, for the server the helper starts: once it runs, or just before the
// helper is asked to start it.
TEST_F(OptionsManagerTest, VncPasswordWaitsForTheManagedServer)
{
    world.writeFile("root/vnc-password", "oldpw");
    auto options = load();
    options->setAutoManageVNCPassword(true);
    options->setVncPassword(QStringLiteral("account"));
    options->saveOptions();
    options->saveOptions();
    // With no managed server running, each save only asks "managed" and sets nothing.
    EXPECT_EQ(world.screenSharingCalls(), (QStringList{QStringLiteral("managed"), QStringLiteral("managed")}));

    world.setManagedServerRunning();
    options->saveOptions();
    finishRootWork();
    options->saveOptions();
    // mid(2) skips the two earlier checks. Once the server runs, one save adds the check, getpwd
    // and setpwd, and the save after adds nothing.
    EXPECT_EQ(world.screenSharingCalls().mid(2),
              (QStringList{QStringLiteral("managed"), QStringLiteral("getpwd"), QStringLiteral("setpwd|account")}));
    EXPECT_EQ(load()->prevSetVNCPwd(), QStringLiteral("oldpw"));

    // Clearing the call record and the running marker leaves no server. Two calls to
    // giveVncPasswordToManagedServer still send the new password only once, fetching the old one
    // first.
    QFile::remove(world.path("root/screensharing-calls"));
    QFile::remove(world.path("root/screensharing-managed"));
    options->setVncPassword(QStringLiteral("starting"));
    options->giveVncPasswordToManagedServer();
    options->giveVncPasswordToManagedServer();
    options->saveOptions();
    finishRootWork();
    EXPECT_EQ(world.screenSharingCalls(), (QStringList{QStringLiteral("getpwd"), QStringLiteral("setpwd|starting")}));
}

TEST_F(OptionsManagerTest, ExistingScreenSharingPasswordShowsThePlaceholder)
{
    if (!SettingsTestRoot::isRoot())
        GTEST_SKIP() << "the helper's test mode, which names the desktop's user, is root's (CI runs as root)";
    // A saved file exists before each case's load.
    load()->saveOptions();
    // Only the user's own managed password counts: root's file is root's, and
    // another user's is theirs.
    struct Case {
        const char* file;
        const char* desktopUid;
        bool placeholder;
    };
    // Root's own file counts only when no desktop user is named. A per-user file counts only for
    // the named desktop uid; another uid's file does not.
    const Case cases[] = {
        {"root/Library/Preferences/com.apple.VNCSettings.txt", nullptr, true},
        {"root/Library/Preferences/com.apple.VNCSettings.txt", "65534", false},
        {"root/Library/Preferences/com.apple.VNCSettings.65534.txt", "65534", true},
        {"root/Library/Preferences/com.apple.VNCSettings.1.txt", "65534", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " for " + (c.desktopUid ? c.desktopUid : "root"));
        // Sets CORVANE_DESKTOP_UID for this case only; null stands for the root case.
        corvane::test::ScopedEnv desktopUser("CORVANE_DESKTOP_UID", c.desktopUid);
        world.writeFile(c.file, "x");
        EXPECT_EQ(load()->vncPassword() == OptionsManager::placeholderPassword(), c.placeholder);
        QFile::remove(world.path(c.file));
    }
}

// A stored framework number of 1110 or above keeps the managed VNC password after a load, and one
// below 1110 drops it: 1110.0 and 1110.9 keep it, 1109.9 and 1038.0 do not.
TEST_F(OptionsManagerTest, FrameworkGenerationDecidesWhetherTheVncPasswordStaysManaged)
{
    struct Case {
        double stored;
        bool managedAfterLoad;
    };
    for (const Case c : {Case{1038.0, false}, Case{1110.0, true}, Case{1110.9, true}, Case{1109.9, false}}) {
        SCOPED_TRACE(c.stored);
        {
            auto options = load();
            options->setAutoManageVNCPassword(true);
            options->saveOptions();
            // The saved number is overwritten through the serializer and written out, so the next
            // load sees only that value.
            options->optionsSerializer()->setObject(c.stored, QStringLiteral("lastSavedAppKitNumber"));
            options->optionsSerializer()->synchronize();
        }
        EXPECT_EQ(load()->autoManageVNCPassword(), c.managedAfterLoad);
    }
}

// Each unreadable file loads as a first run with defaults and logs "could not be read". The file
// stays untouched until a save, which moves the old bytes to ".unreadable" and writes a fresh
// dictionary.
TEST_F(OptionsManagerTest, UnreadableFilesGiveDefaultsAndAreKeptAsideAtTheNextSave)
{
    QByteArray saved;
    {
        auto options = load();
        options->setUsername(QStringLiteral("anna"));
        options->saveOptions();
        saved = world.readFile(world.settingsFile());
    }
    const QByteArray arrayPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                                  "<string>x</string></array></plist>\n";
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"garbage", QByteArray("\x01\x02not a plist at all\xff", 22)},
        {"truncated", saved.left(saved.size() / 2)},
        {"an array, not a dictionary", arrayPlist},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the previous case's copy ensures the comparison below sees this case's bytes.
        QFile::remove(world.settingsFile() + QStringLiteral(".unreadable"));
        world.writeFile(QFileInfo(world.settingsFile()).absoluteFilePath().mid(world.dir.path().size() + 1), c.bytes);
        const qsizetype before = Logger::sharedLogger()->logText().size();
        auto options = load();
        EXPECT_TRUE(options->firstRun());
        EXPECT_EQ(options->username(), QString());
        EXPECT_TRUE(Logger::sharedLogger()->logText().mid(before).contains(QStringLiteral("could not be read")));
        // Computing the host ID must not write either.
        options->hostID();
        EXPECT_EQ(world.readFile(world.settingsFile()), c.bytes) << "untouched until the user saves";

        options->saveOptions();
        EXPECT_EQ(world.readFile(world.settingsFile() + QStringLiteral(".unreadable")), c.bytes);
        EXPECT_TRUE(stored().isDict());
    }
}

// A binary settings file may hold a text with a zero byte in it (found by the
// settings fuzzer): it loads, where it used to abort the program at start-up.
TEST_F(OptionsManagerTest, ATextWithAZeroByteInABinaryFileLoads)
{
    const QByteArray binary(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x16\x73\x68\x6f\x75\x6c\x64\x52\x65\x6d\x65"
        "\x6d\x62\x65\x72\x50\x61\x73\x73\x77\x6f\x72\x64\x5b\x75\x73\x65\x72\x6e\x61\x6d\x65\x4b\x65\x79\x09\x55"
        "\x61\x6e\x00\x6e\x61\x08\x0d\x26\x32\x33\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x39",
        94);
    world.writeFile(QFileInfo(world.settingsFile()).absoluteFilePath().mid(world.dir.path().size() + 1), binary);
    auto options = load();
    EXPECT_FALSE(options->firstRun());
    // libplist hands over the text up to the zero byte.
    EXPECT_TRUE(options->username().startsWith(QStringLiteral("an"))) << options->username().toStdString();
}

// A binary list of a few hundred bytes whose arrays each hold the next one
// twice: libplist would copy it into 2^levels nodes (found by the settings
// fuzzer). It is refused as unreadable; a list of ordinary shape still loads,
// and so does one whose texts are shared, as writers do.
QByteArray binaryList(int levels, bool shareContainers)
{
    // Object 0: { "usernameKey": 2 }, 1: the key, 2..: arrays, last: "anna".
    QList<QByteArray> objects;
    // Object i+2 is an array whose references point to object i+3, the next one. With
    // shareContainers, or at the last array, it holds that reference twice, so full expansion has
    // 2^levels strings: 3 shared levels give 8, unshared give 2.
    objects << QByteArray("\xD1\x01\x02", 3) << QByteArray("\x5BusernameKey");
    const int last = 2 + levels;
    for (int i = 0; i < levels; ++i) {
        const char next = char(3 + i);
        objects << (shareContainers || i + 1 == levels ? QByteArray("\xA2") + next + next
                                                       : QByteArray("\xA1") + next);
    }
    objects << QByteArray("\x54" "anna");
    // Single-byte references and one-byte trailer values keep the object count and table offset
    // below 256.
    Q_ASSERT(objects.size() == last + 1 && last < 250);
    QByteArray out("bplist00");
    QList<int> offsets;
    for (const QByteArray& o : objects) {
        offsets << int(out.size());
        out += o;
    }
    const qint64 table = out.size();
    // Each offset is written as two big-endian bytes, matching the offset size of 2 in the
    // trailer.
    for (int offset : offsets)
        out += char(offset >> 8), out += char(offset & 0xFF);
    QByteArray trailer(32, '\0');
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    // The object count and the table offset sit in the last byte of their 8-byte big-endian
    // trailer fields. The top object field stays 0, the dictionary.
    trailer[15] = char(objects.size());
    trailer[31] = char(table);
    Q_ASSERT(table < 256);
    return out + trailer;
}

// Shared 40 levels deep would copy into 2^40 nodes and must be refused, as must unshared nesting
// past maxNesting. Ten unshared levels, and one level sharing only the text, must still load.
TEST_F(OptionsManagerTest, ABinaryFileThatWouldExpandWithoutEndIsRefused)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool loads;
    };
    const Case cases[] = {
        {"arrays shared 40 levels deep", binaryList(40, true), false},
        {"arrays nested past the limit", binaryList(OptionsSerializer::maxNesting + 5, false), false},
        {"arrays nested within the limit", binaryList(10, false), true},
        {"a shared text at the bottom", binaryList(1, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For lists that load, usernameKey holds the outermost array.
        if (plist_t root = storeAndParse(c.bytes, c.loads)) {
            EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "usernameKey")), PLIST_ARRAY);
            plist_free(root);
        }
    }
}

// An XML list whose "usernameKey" holds `levels` arrays, one inside the next,
// the innermost holding "anna"; `between` goes after each opening tag.
QByteArray nestedXml(int levels, const QByteArray& between = {})
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\"><dict><key>usernameKey</key>";
    // Each level adds "<array>" and "</array>", 15 bytes, plus `between`, and 64 bytes cover the
    // closing tags.
    out.reserve(out.size() + levels * (15 + between.size()) + 64);
    for (int i = 0; i < levels; ++i)
        out += "<array>" + between;
    out += "<string>anna</string>";
    for (int i = 0; i < levels; ++i)
        out += "</array>";
    return out + "</dict></plist>\n";
}

// libplist frees what it read recursively: a list nested 200,000 deep
// overflowed the stack at start-up (found by the settings fuzzer). Nesting is
// counted before libplist reads anything, and the file's size is capped.
TEST_F(OptionsManagerTest, AnXmlFileNestedTooDeepOrTooLargeIsRefusedWithoutReadingIt)
{
    const int limit = OptionsSerializer::maxNesting;
    QByteArray flat = nestedXml(0);
    QByteArray tooLarge = flat;
    // The filler's string alone is maxFileBytes long, so adding it pushes the file over the cap.
    const QByteArray filler = "<key>k</key><string>" + QByteArray(OptionsSerializer::maxFileBytes, 'a') + "</string>";
    tooLarge.insert(tooLarge.indexOf("</dict>"), filler);
    QByteArray largest = flat;
    // The filler's first 20 bytes are "<key>k</key><string>"; 20 plus the 'a's (cap minus flat
    // minus 29) plus the 9 of "</string>" adds up to exactly the cap beyond flat.
    largest.insert(largest.indexOf("</dict>"), filler.left(20) + QByteArray(OptionsSerializer::maxFileBytes - flat.size() - 29, 'a') + "</string>");
    ASSERT_EQ(largest.size(), OptionsSerializer::maxFileBytes);
    // 200,000 opening tags that are never closed.
    QByteArray crashing = "<plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i)
        crashing += "<array>";
    // Just under the size cap, so the nesting alone must refuse it.
    QByteArray compact = "<plist>";
    // Six-byte "<dict>" tags are added until the file is within 16 bytes of the cap, nesting far
    // past maxNesting.
    while (compact.size() < OptionsSerializer::maxFileBytes - 16)
        compact += "<dict>";
    compact += "</plist>";

    struct Case {
        const char* what;
        QByteArray bytes;
        bool loads;
    };
    // maxNesting-1 arrays load, maxNesting arrays are refused. Tags inside comments neither open
    // nor close a level, and markup that readers may end in different places is refused.
    const Case cases[] = {
        {"the reported file, 200,000 arrays deep", crashing, false},
        {"dictionaries nested deep within the size cap", compact, false},
        {"the deepest list allowed", nestedXml(limit - 1), true},
        {"one level deeper", nestedXml(limit), false},
        {"closing tags in comments close nothing", nestedXml(limit, "<!--</array>-->"), false},
        {"opening tags in comments open nothing", nestedXml(1, "<!--" + QByteArray(limit * 2, '<').replace("<", "<array>") + "-->"), true},
        // Markup that readers may end in different places.
        {"a '>' inside quotes", nestedXml(0).replace("<dict>", "<dict a=\"></dict>\">"), false},
        {"an internal document type subset", nestedXml(0).replace("dtd\">", "dtd\" [<!ENTITY a \"b\">]>"), false},
        {"a flat list the size of the cap", largest, true},
        {"a flat list over the size cap", tooLarge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the agreement between the store and the parser is checked here, so the tree is
        // freed at once.
        plist_free(storeAndParse(c.bytes, c.loads));
    }
}

// Keys stored with the wrong type read as missing: no password, no previous VNC password, method
// 0, no username. A save keeps a key the manager does not know.
TEST_F(OptionsManagerTest, ValuesOfTheWrongTypeReadAsMissingAndOtherKeysSurviveASave)
{
    load()->saveOptions();
    {
        OptionsSerializer store(QStringLiteral("com.corvane.connect.mac"));
        store.setObject(QStringLiteral("not a blob"), QStringLiteral("passwordKey"));
        // 47 bytes of data, in the right type but not a blob the decryption accepts.
        store.setObject(QByteArray(47, 'x'), QStringLiteral("prevSetVNCPwdKey"));
        store.setObject(QStringLiteral("2"), QStringLiteral("googleConnectionMethod"));
        store.setObject(qint64(7), QStringLiteral("usernameKey"));
        store.setObject(QStringLiteral("true"), QStringLiteral("updateKey"));
        store.setObject(QStringLiteral("kept"), QStringLiteral("someoneElsesKey"));
        ASSERT_TRUE(store.synchronize());
    }
    auto options = load();
    EXPECT_FALSE(options->firstRun());
    EXPECT_EQ(options->password(), QString());
    EXPECT_EQ(options->prevSetVNCPwd(), QString());
    EXPECT_EQ(options->googleConnectionMethod(), 0);
    EXPECT_EQ(options->username(), QString());
    // The text "true" is not a boolean, so updateKey reads false.
    EXPECT_FALSE(options->isUpdateEnabled());
    options->setPassword(QStringLiteral("fresh"));
    options->saveOptions();
    EXPECT_EQ(stored().string("someoneElsesKey"), QStringLiteral("kept"));
    EXPECT_EQ(load()->password(), QStringLiteral("fresh"));
}

// Booleans, text, signed integers, doubles and raw bytes, zero bytes included, come back with the
// same QVariant type and value. Setting a null QString removes the key.
TEST_F(OptionsManagerTest, SerializerKeepsEachTypeAndRemovesAKeyStoredAsNothing)
{
    const QVariant values[] = {QVariant(true), QVariant(false), QVariant(QStringLiteral("tëxt")), QVariant(qint64(-3)),
                               QVariant(qint64(2)), QVariant(1038.5), QVariant(QByteArray("\0\x01\xff", 3))};
    {
        OptionsSerializer store(QStringLiteral("com.corvane.connect.mac"));
        for (int i = 0; i < int(std::size(values)); ++i)
            store.setObject(values[i], QStringLiteral("k%1").arg(i));
        store.setObject(QStringLiteral("gone"), QStringLiteral("removed"));
        store.setObject(QString(), QStringLiteral("removed"));
        ASSERT_TRUE(store.synchronize());
    }
    OptionsSerializer store(QStringLiteral("com.corvane.connect.mac"));
    for (int i = 0; i < int(std::size(values)); ++i) {
        const QVariant back = store.objectForKey(QStringLiteral("k%1").arg(i));
        // The type must match too: qint64 must not come back as another integer type, nor 1038.5
        // as anything but a double.
        EXPECT_EQ(back.typeId(), values[i].typeId()) << i;
        EXPECT_EQ(back, values[i]) << i;
    }
    EXPECT_FALSE(store.objectForKey(QStringLiteral("removed")).isValid());
    EXPECT_TRUE(store.boolForKey(QStringLiteral("k0")));
    // boolForKey gives false for a text and for a missing key.
    EXPECT_FALSE(store.boolForKey(QStringLiteral("k2"))) << "a text is not a boolean";
    EXPECT_FALSE(store.boolForKey(QStringLiteral("missing")));
}

// A pass phrase from the environment that differs from the one used to save reads no password. The
// next save encrypts the new password under the new phrase.
TEST_F(OptionsManagerTest, AnotherPassPhraseReadsNoPasswordAndTheNextSaveWritesAFreshBlob)
{
    {
        auto options = load();
        options->setPassword(QStringLiteral("secret"));
        options->saveOptions();
    }
    corvane::test::ScopedEnv phrase("CORVANE_PASSWORD_PASSPHRASE", "anotherword");
    auto options = load();
    EXPECT_EQ(options->password(), QString());
    options->setPassword(QStringLiteral("again"));
    options->saveOptions();
    EXPECT_EQ(dataDecryptedWithPassword(stored().data("passwordKey"), QStringLiteral("anotherword")), QByteArray("again"));
}

// A start with the wrong pass phrase marks the stored password unreadable and, on saving an empty
// password, keeps the old blob, so the right phrase reads it again. Not remembering then replaces
// it with the empty-text blob.
TEST_F(OptionsManagerTest, AStartWithoutThePassPhraseKeepsTheStoredPasswordForTheNextStartWithIt)
{
    corvane::test::ScopedEnv phrase("CORVANE_PASSWORD_PASSPHRASE", "rightword");
    {
        auto options = load();
        options->setUsername(QStringLiteral("anna"));
        options->setPassword(QStringLiteral("secret"));
        options->saveOptions();
    }
    // This replaces the ScopedEnv value for the loads that follow.
    setenv("CORVANE_PASSWORD_PASSPHRASE", "wrongword", 1);
    {
        auto options = load();
        ASSERT_TRUE(options->storedPasswordUnreadable());
        options->setPassword(QString());
        options->saveOptions();
    }
    setenv("CORVANE_PASSWORD_PASSPHRASE", "rightword", 1);
    {
        auto options = load();
        EXPECT_FALSE(options->storedPasswordUnreadable());
        EXPECT_EQ(options->password(), QStringLiteral("secret"));
        // Not remembering the password still clears it.
        options->setShouldRememberPassword(false);
        options->saveOptions();
    }
    EXPECT_EQ(dataDecryptedWithPassword(stored().data("passwordKey"), QStringLiteral("rightword")), QByteArray(""));
}

// logOptions writes one line naming each setting by value; neither the account password nor the
// VNC password may appear anywhere in the log.
TEST_F(OptionsManagerTest, LogOptionsNamesTheSettingsAndNoPasswordEverReachesTheLog)
{
    {
        auto options = load();
        options->setUsername(QStringLiteral("anna"));
        options->setPassword(QStringLiteral("TopSecret99"));
        options->setVncPassword(QStringLiteral("VncSecret"));
        options->setGoogleConnectionMethod(1);
        options->saveOptions();
    }
    auto options = load();
    options->logOptions();
    const QString log = world.logSinceStart();
    EXPECT_TRUE(log.contains(QStringLiteral(
        "username=anna, shouldRememberPassword=1, isSSHEnabled=0, isUpdateEnabled=1, isServiceEnabled=0, "
        "isAgentEnabled=0, alwaysAllowAutoVNCStart=0, autoManageVNCPassword=0, googleConnectionMethod=1\n")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("TopSecret99")));
    EXPECT_FALSE(log.contains(QStringLiteral("VncSecret")));
}

// The settings file is named after the machine id. An empty, malformed or upper-case 32-character
// id makes the serializer fall back to the host name.
TEST_F(OptionsManagerTest, SettingsFileIsNamedAfterTheMachineIdOrElseTheHostName)
{
    OptionsSerializer withId(QStringLiteral("com.corvane.connect.mac"));
    EXPECT_EQ(withId.filePath(), world.settingsFile());

    char host[256] = {};
    // The buffer's last byte stays zero, so the name is terminated even if truncated.
    gethostname(host, sizeof host - 1);
    for (const QByteArray& bad : {QByteArray(), QByteArray("not-an-id\n"), QByteArray("0123456789ABCDEF0123456789ABCDEF")}) {
        world.writeFile("root/etc/machine-id", bad);
        OptionsSerializer fallback(QStringLiteral("com.corvane.connect.mac"));
        EXPECT_EQ(fallback.hostName(), QString::fromLocal8Bit(host));
    }
}

// With no machine-info the friendly name is the host name. PRETTY_HOSTNAME wins once set, with
// quotes and backslash escapes removed and other lines ignored, and the file is read again on each
// call.
TEST_F(OptionsManagerTest, FriendlyHostnameIsThePrettyNameWhenSet)
{
    auto options = load();
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(options->friendlyHostname(), QString::fromLocal8Bit(host));
    EXPECT_EQ(options->hostname(), QString::fromLocal8Bit(host));

    world.writeFile("root/etc/machine-info", "# set by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's \\\"Desk\\\" Mac\"\n");
    EXPECT_EQ(options->friendlyHostname(), QStringLiteral("Anna's \"Desk\" Mac"));
    world.writeFile("root/etc/machine-info", "PRETTY_HOSTNAME=Studio\n");
    EXPECT_EQ(options->friendlyHostname(), QStringLiteral("Studio"));
}

// The host ID from a real interface: this test process moves into a network
// namespace of its own (each test case runs in its own process) and makes a veth
// pair there, the default route on the side with the known MAC address.
class HostIdentityTest : public OptionsManagerTest {
protected:
    // The new namespace holds only loopback, and interfaces made in it do not touch the host's
    // network.
    void SetUp() override
    {
        if (!SettingsTestRoot::isRoot())
            GTEST_SKIP() << "needs root for a private network namespace";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    }
    // Arguments are split on single spaces, so none may contain a space. A failed ASSERT returns
    // only from ip(), not from the test.
    static void ip(const QString& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), arguments.split(QLatin1Char(' ')));
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_EQ(process.exitCode(), 0) << arguments.toStdString() << ": " << process.readAllStandardError().toStdString();
    }
    static int count(const QString& text, const QString& what) { return int(text.count(what)); }
};

// The host ID is the upper-case hex MD5 of the primary interface's MAC written upper-case with
// colons. It stays the same after the MAC changes, is logged on each of two calls and is stored
// under hostIDKey.
TEST_F(HostIdentityTest, HostIdIsTheMd5OfThePrimaryMacTextComputedOncePerRun)
{
    // A veth pair gives c0 a known MAC, and the default route through c0 makes it the primary
    // interface.
    ip(QStringLiteral("link add c0 address 00:1b:63:84:45:e6 type veth peer name c1"));
    ip(QStringLiteral("link set c0 up"));
    ip(QStringLiteral("link set c1 up"));
    ip(QStringLiteral("addr add 10.9.9.1/24 dev c0"));
    ip(QStringLiteral("route add default via 10.9.9.2 dev c0"));

    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash("00:1B:63:84:45:E6", QCryptographicHash::Md5).toHex().toUpper());
    auto options = load();
    EXPECT_EQ(options->hostID(), expected);
    ip(QStringLiteral("link set c0 address 00:1b:63:84:45:e7"));
    EXPECT_EQ(options->hostID(), expected);
    EXPECT_EQ(count(world.logSinceStart(), QStringLiteral("Host ID = ") + expected + QLatin1Char('\n')), 2);
    EXPECT_EQ(options->optionsSerializer()->objectForKey(QStringLiteral("hostIDKey")).toString(), expected);
}

// With only loopback, hostID falls back to HostGetName on both calls. The fallback is logged once
// and printed to stderr as INFO, never as ERROR.
TEST_F(HostIdentityTest, WithoutEthernetTheHostIdIsTheNetworkName)
{
    auto options = load();  // only the loopback interface exists here
    testing::internal::CaptureStderr();
    EXPECT_EQ(options->hostID(), HostGetName());
    EXPECT_EQ(options->hostID(), HostGetName());
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(world.logSinceStart(), QStringLiteral("Could not get unique ID, trying to get host name.\n")), 1);
    // The fallback works: a note, not an error.
    EXPECT_NE(console.find("INFO: Could not get unique ID, trying to get host name."), std::string::npos) << console;
    EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
}

TEST(SystemRoot, ResolvesFixedPathsUnderTheRoot)
{
    struct Case {
        const char* root;
        const char* path;
        const char* expected;
    };
    // An empty or "/" root leaves paths as they are, and a root prefix is joined with its trailing
    // slashes collapsed. A relative path is never rooted.
    for (const Case c : {Case{"", "/tmp", "/tmp"}, Case{"/", "/Library/Logs/x.log", "/Library/Logs/x.log"},
                         Case{"/srv/r", "/tmp", "/srv/r/tmp"}, Case{"/srv/r//", "/etc/machine-id", "/srv/r/etc/machine-id"},
                         Case{"/srv/r", "relative", "relative"}}) {
        setenv("CORVANE_SYSTEM_ROOT", c.root, 1);
        EXPECT_EQ(systemPath(QString::fromLatin1(c.path)), QString::fromLatin1(c.expected)) << c.root << " " << c.path;
    }
    // Unset so later tests in the same process use no system root.
    unsetenv("CORVANE_SYSTEM_ROOT");
}

} // namespace
