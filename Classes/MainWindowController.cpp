/*
 * Runs the agent's windows (main, settings, analytics question, connect help) and its tray item,
 * and turns connection state into what they show. The constructor builds each form on its own
 * widget and wires the signals; awakeFromNib must run next, because it builds the images, tray and
 * Quit handling, makes this the connection manager's delegate and may start a connection. The
 * connection manager and command executor call back through the delegate methods, and
 * connectionStateChanged queues updateUI. updateUI rebuilds status, button text, warning, dot,
 * tray icon and enabled controls from the shared OptionsManager, ConnectionManager and
 * CommandExecutor singletons. The Screen Sharing work token and the refusal and start-failure
 * texts carry one connection attempt's state between the helper callbacks and later redraws.
 */
#include "MainWindowController.h"

#include "AppMetadataManager.h"
#include "ButtonTextColor.h"
#include "CommandExecutor.h"
#include "JingleClient.h"
#include "LockManager.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "ScreenSharingControl.h"

#include "ui_AnalyticsPermissionWindow.h"
#include "ui_ConnectHelpWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

#ifndef CORVANE_DEFAULT_MAIL_DOMAIN
#error "CORVANE_DEFAULT_MAIL_DOMAIN comes from the build"
#endif
#ifndef CORVANE_SUPPORT_URL
#error "CORVANE_SUPPORT_URL comes from the build"
#endif
#ifndef CORVANE_WEBSITE_URL
#error "CORVANE_WEBSITE_URL comes from the build"
#endif

namespace {

// Shorthand for the shared logger's info level. Callers that want a line kept off the console call
// infoNoConsole directly instead.
void info(const QString& text) { Logger::sharedLogger()->info(text); }

// Colour of the link-like buttons. setConnectionMethodEnabled compares the settings button against
// this same value, so both uses have to stay identical.
const QColor kLinkBlue(0, 0, 238);

// A label greyed with its control.
void setLabelEnabled(QLabel* label, bool enabled)
{
    // Takes the style's own text colour for the Active or Disabled group, so a greyed label
    // matches the greying of the control beside it.
    const QColor colour =
        QApplication::palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    // Does nothing when the label already has that colour. updateUI reaches this on every redraw,
    // including once a second during a countdown.
    if (label->palette().color(QPalette::WindowText) == colour)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// How often the Quit link looks for a tray while the window shows: a tray host
// may start or end at any time, and Qt has no signal for either.
constexpr int kSystemTrayCheckMs = 3000;

// Gets the effective user's login name from the password database and falls back to the USER
// variable when no entry is found. The result is empty when both fail.
QString userName()
{
    if (const passwd* entry = getpwuid(geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

} // namespace

// Outside any namespace, as the resource initialiser requires.
static void initResources() { Q_INIT_RESOURCE(corvane_connect); }

// Each form is set up on its own top-level widget, held by unique_ptr rather than parented to
// this. Only the CommandExecutor delegate is set here; the ConnectionManager delegate waits for
// awakeFromNib.
MainWindowController::MainWindowController(QObject* parent)
    : QObject(parent)
    , _mainUi(std::make_unique<Ui::MainWindow>())
    , _settingsUi(std::make_unique<Ui::SettingsWindow>())
    , _analyticsUi(std::make_unique<Ui::AnalyticsPermissionWindow>())
    , _connectHelpUi(std::make_unique<Ui::ConnectHelpWindow>())
    , _mainWindow(std::make_unique<QWidget>())
    , _settingsWindow(std::make_unique<QWidget>())
    , _analyticsPermissionWindow(std::make_unique<QWidget>())
    , _connectHelpWindow(std::make_unique<QWidget>())
{
    // Registers the compiled resources before any ":/images" path is loaded by the forms or by
    // setUpWindow.
    initResources();
    _mainUi->setupUi(_mainWindow.get());
    _settingsUi->setupUi(_settingsWindow.get());
    _analyticsUi->setupUi(_analyticsPermissionWindow.get());
    _connectHelpUi->setupUi(_connectHelpWindow.get());
    // Lets eventFilter see the main window's Show, Hide and Close events. It drives the tray
    // polling timer and turns Close into minimise when there is no tray.
    _mainWindow->installEventFilter(this);
    // Must follow setupUi, because connectActions reads the form widgets that setupUi creates.
    connectActions();
    CommandExecutor::sharedCommandExecutor()->setDelegate(this);
}

// Each delegate is cleared only while it still points at this, so a delegate set by someone else
// is left in place. The tray icon is a child of this and is deleted with it; hiding it first
// removes it from the tray.
MainWindowController::~MainWindowController()
{
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    if (cm->delegate() == this)
        cm->setDelegate(nullptr);
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    if (executor->delegate() == this)
        executor->setDelegate(nullptr);
    if (_statusItem)
        _statusItem->hide();
}

// --- start-up ---------------------------------------------------------------------------

QStringList MainWindowController::installerVolumePrefixes()
{
    // Gives the two mount roots for the current user. For user "ann" they are "/media/ann/…" and
    // "/run/media/ann/…", each followed by the installer volume's name.
    const QString user = userName();
    return {QStringLiteral("/media/%1/Corvane").arg(user), QStringLiteral("/run/media/%1/Corvane").arg(user)};
}

bool MainWindowController::isOnInstallerVolume(const QString& bundlePath)
{
    // indexOf(prefix) == 0 is a case-sensitive test that the bundle path begins with one of the
    // prefixes.
    for (const QString& prefix : installerVolumePrefixes()) {
        if (bundlePath.indexOf(prefix) == 0)
            return true;
    }
    return false;
}

// Runs the start-up sequence once the constructor is done. It returns false only when the app runs
// from the installer volume, after the modal notice. In that case no window, tray or delegate is
// set up.
bool MainWindowController::awakeFromNib()
{
    AppMetadataManager* meta = AppMetadataManager::sharedAppMetadataManager();
    info(QStringLiteral("%1 v%2 for Mac starting...").arg(meta->appName(), meta->version()));

    // The bundle path is compared against the user's removable-media mount points built by
    // installerVolumePrefixes.
    if (isOnInstallerVolume(OptionsManager::currentBundlePath())) {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Move app to Applications folder"),
                        QStringLiteral("Move app to Applications folder"));
        box.setInformativeText(QStringLiteral(
            "Corvane Connect cannot be run from the installer disk image.  Please move the app to the "
            "Applications folder and run it from there.  The app will now close."));
        box.addButton(QStringLiteral("Okay"), QMessageBox::AcceptRole);
        // The spacer keeps the long title from being cut by the title bar.
        keepTitleWhole(box);
        box.exec();
        return false;
    }

    // Must come before any show or redraw. It creates the images, tray item, tray menu and Quit
    // handling that later steps use.
    setUpWindow();
    // A login item started hidden shows only its tray item; without a tray host
    // nothing would then reach it.
    if (!AppMetadataManager::sharedAppMetadataManager()->wasLaunchedAsLoginItem()) {
        _mainWindow->show();
    } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        info(QStringLiteral("Started as a login item without a system tray: showing the window."));
        _mainWindow->show();
    }

    // The ConnectionManager delegate is set only now, so its first notification finds the widgets
    // and tray built.
    _om = OptionsManager::sharedOptionsManager();
    ConnectionManager::sharedConnectionManager()->setDelegate(this);

    // On a first run the intro alert blocks, then the window is brought forward, and the analytics
    // question is not scheduled here. Any other run asks that question from windowDidAppear one
    // second later, once the event loop runs.
    if (_om->firstRun()) {
        showIntroDialog();
        clickMenuShowWindow(nullptr);
    } else {
        QTimer::singleShot(1000, this, &MainWindowController::windowDidAppear);
    }
    // The notice stays pending until its finished signal records that it was shown. Until then it
    // appears at every start.
    if (!_om->displayed_jingle_0_6_19_notice())
        showJingle0619Notice();
    // Fills the fields from saved settings before the automatic connect, because
    // clickConnectButton copies the field values back into the options.
    updateUIFromSavedSettings();
    // Nothing else redraws an idle start: say now why the password field is empty.
    if (_om->storedPasswordUnreadable())
        updateUI();
    // Connects on its own when both a username and a password are stored. It goes through the same
    // path as a click, userActed included.
    if (_om->username() != QLatin1String("") && _om->password() != QLatin1String(""))
        clickConnectButton(this);
    info(QStringLiteral("done initializing."));
    return true;
}

// Builds one icon from five sizes so the tray host can pick the closest. For example, "status-red"
// loads ":/images/status-red-16.png" through ":/images/status-red-48.png".
QIcon MainWindowController::trayIcon(const QString& name)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48})
        icon.addFile(QStringLiteral(":/images/%1-%2.png").arg(name).arg(size), QSize(size, size));
    return icon;
}

// The _setUpDone flag makes the set-up run only once; later calls return at once.
void MainWindowController::setUpWindow()
{
    if (_setUpDone)
        return;
    _setUpDone = true;

    // 1. The images.
    _dotConnectedImage = QPixmap(QStringLiteral(":/images/DotGreen.png"));
    _dotNotConnectedImage = QPixmap(QStringLiteral(":/images/DotYellow.png"));
    _dotErrorImage = QPixmap(QStringLiteral(":/images/DotRed.png"));
    _warningImage = QPixmap(QStringLiteral(":/images/warning.png"));
    // These three icons are chosen by setStatusItemImage from the names "status-normal",
    // "status-red", and any other name.
    _statusItemConnected = trayIcon(QStringLiteral("status-normal"));
    _statusItemError = trayIcon(QStringLiteral("status-red"));
    _statusItemNotConnected = trayIcon(QStringLiteral("status-blank"));
    _mainUi->warningImageView->setPixmap(_warningImage);

    // 2. A white window.
    QPalette palette = _mainWindow->palette();
    palette.setColor(QPalette::Window, Qt::white);
    _mainWindow->setPalette(palette);
    _mainWindow->setAutoFillBackground(true);
    _mainWindow->setWindowIcon(QIcon(QStringLiteral(":/images/corvane-connect-128.png")));

    // 3. Link-like buttons.
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(_mainUi->settingsButton),
                                    static_cast<QAbstractButton*>(_mainUi->whyGmailButton),
                                    static_cast<QAbstractButton*>(_mainUi->saveLogButton),
                                    static_cast<QAbstractButton*>(_mainUi->quitButton),
                                    static_cast<QAbstractButton*>(_settingsUi->cleanSettingsButton),
                                    static_cast<QAbstractButton*>(_settingsUi->checkForUpdatesButton)})
        setTextColor(button, kLinkBlue);

    // 5. Titles naming the VNC server.
    _settingsUi->autoManageScreenSharingCheckbox->setText(QStringLiteral("Auto Manage %1").arg(screenSharingString()));
    _settingsUi->autoStartScreenSharingCheckbox->setText(QStringLiteral("Auto start %1").arg(screenSharingString()));

    // 6. The tray menu; its items stay enabled.
    _statusMenu = std::make_unique<QMenu>();
    QAction* show = _statusMenu->addAction(QStringLiteral("Show Corvane Connect"));
    connect(show, &QAction::triggered, this, [this] { clickMenuShowWindow(sender()); });
    _menuConnectItem = _statusMenu->addAction(QStringLiteral("Connect"));
    // This item's text follows the main button's text in updateUI. Choosing it shows the window
    // and then acts as a press of that button.
    connect(_menuConnectItem, &QAction::triggered, this, [this] { clickMenuConnect(_menuConnectItem); });
    QAction* quit = _statusMenu->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, this, [this] { clickMenuQuit(sender()); });

    // 7. The tray item.
    _statusItem = new QSystemTrayIcon(this);
    _statusItem->setContextMenu(_statusMenu.get());
    _statusItem->setToolTip(AppMetadataManager::sharedAppMetadataManager()->appName());
    // The name is stored even without a tray; here the tray exists, so the blank icon is set at
    // once.
    setStatusItemImage(QStringLiteral("status-blank"));
    // A single click and a double click both bring the window forward. A context click opens the
    // menu set above.
    connect(_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            clickMenuShowWindow(_statusItem);
    });
    _statusItem->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Logger::sharedLogger()->info(QStringLiteral(
            "No system tray on this desktop: closing the window minimises it instead of hiding it."));

    // 8. Spinner, warning area, version.
    _mainUi->progressIndicator->hide();
    _mainUi->warningCustomView->hide();
    _mainUi->warningLabel->setText(QString());
    _helpDialogsHaveBeenShown = false;
    _mainUi->versionLabel->setText(
        QStringLiteral("v") + AppMetadataManager::sharedAppMetadataManager()->version());
    _mainUi->settingsWarningLabel->hide();
    setDotImage(QStringLiteral("DotYellow"));

    // Comes last, because it measures the footer with every widget already configured.
    setUpQuit();
}

void MainWindowController::setUpQuit()
{
    // Ctrl+Q in any of the agent's windows is the application's own quit, as
    // the application menu's Quit is elsewhere. Not QKeySequence::Quit: some
    // platform themes bind no key to it.
    _quitAction = new QAction(QStringLiteral("Quit"), this);
    // Qt::WindowShortcut means the action fires in whichever of the four windows it was added to
    // is active.
    _quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    _quitAction->setShortcutContext(Qt::WindowShortcut);
    for (QWidget* window : {_mainWindow.get(), _settingsWindow.get(), _analyticsPermissionWindow.get(),
                            _connectHelpWindow.get()})
        window->addAction(_quitAction);
    // The shortcut emits terminateRequested directly. The Quit link and tray item go through
    // clickMenuQuit, which first copies the account fields.
    connect(_quitAction, &QAction::triggered, this, &MainWindowController::terminateRequested);

    // The link stands in for the tray menu's Quit and does what that does.
    _mainUi->quitButton->setToolTip(QStringLiteral("Quit %1 (%2)")
                                        .arg(AppMetadataManager::sharedAppMetadataManager()->appName(),
                                             _quitAction->shortcut().toString(QKeySequence::NativeText)));
    connect(_mainUi->quitButton, &QPushButton::clicked, this, [this] { clickMenuQuit(_mainUi->quitButton); });
    // The timer runs only while the main window is visible; eventFilter starts it on Show and
    // stops it on Hide. It is started here when the window is already visible, because that Show
    // came before _trayWatch existed.
    _trayWatch = new QTimer(this);
    _trayWatch->setInterval(kSystemTrayCheckMs);
    connect(_trayWatch, &QTimer::timeout, this, &MainWindowController::followSystemTray);
    // The first call sets the Quit link's visibility and seeds _systemTrayAvailable. Later polls
    // then log only real changes.
    followSystemTray();
    if (_mainWindow->isVisible())
        _trayWatch->start();

    // The footer keeps the settings note whole beside the links when Quit
    // shows too: the window is at least as wide as that needs.
    Ui::MainWindow& m = *_mainUi;
    // The current visibility of the three footer widgets is saved so it can be restored after
    // measuring.
    const bool versionShown = !m.versionLabel->isHidden();
    const bool noteShown = !m.settingsWarningLabel->isHidden();
    const bool quitShown = !m.quitButton->isHidden();
    // This is the widest footer, with the note and Quit shown and the version hidden. invalidate
    // makes the layout's minimumSize reflect it.
    m.versionLabel->hide();
    m.settingsWarningLabel->show();
    m.quitButton->show();
    _mainWindow->layout()->invalidate();
    // std::max keeps any larger minimum width that the form set.
    _mainWindow->setMinimumWidth(std::max(_mainWindow->minimumWidth(), _mainWindow->layout()->minimumSize().width()));
    m.versionLabel->setVisible(versionShown);
    m.settingsWarningLabel->setVisible(noteShown);
    m.quitButton->setVisible(quitShown);
}

// Hides the Quit link whenever a tray exists, because the tray menu then offers Quit. The optional
// is empty on the first call, so that call logs nothing; later calls log only when availability
// flips.
void MainWindowController::followSystemTray()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    _mainUi->quitButton->setHidden(available);
    if (_systemTrayAvailable && *_systemTrayAvailable != available) {
        info(available ? QStringLiteral("A system tray is there now: closing the window hides it in the tray.")
                       : QStringLiteral("The system tray has gone: closing the window minimises it, and the "
                                        "window offers Quit."));
    }
    _systemTrayAvailable = available;
}

// Wires every control on the forms to its handler. The tray menu and Quit link are wired in
// setUpWindow and setUpQuit instead.
void MainWindowController::connectActions()
{
    Ui::MainWindow& m = *_mainUi;
    Ui::SettingsWindow& s = *_settingsUi;
    // A lambda passes the button itself as the sender argument that clickConnectButton takes.
    connect(m.connectButton, &QPushButton::clicked, this, [this] { clickConnectButton(_mainUi->connectButton); });
    connect(m.settingsButton, &QPushButton::clicked, this, &MainWindowController::clickSettingsButton);
    connect(m.saveLogButton, &QPushButton::clicked, this, &MainWindowController::clickSaveLogButton);
    connect(m.whyGmailButton, &QPushButton::clicked, this, &MainWindowController::clickWhyGmailButton);
    connect(m.rememberCheckbox, &QCheckBox::clicked, this, &MainWindowController::clickRememberCheckbox);
    connect(s.cleanSettingsButton, &QPushButton::clicked, this, &MainWindowController::clickCleanSettingsButton);
    connect(s.autoStartScreenSharingCheckbox, &QCheckBox::clicked, this,
            &MainWindowController::clickAutoStartScreenSharingCheckbox);
    connect(s.encryptionCheckbox, &QCheckBox::clicked, this, &MainWindowController::clickEncryptionButton);
    connect(s.updateCheckbox, &QCheckBox::clicked, this, &MainWindowController::clickUpdateCheckbox);
    connect(s.trackAnalyticsCheckbox, &QCheckBox::clicked, this, &MainWindowController::clickTrackAnalyticsCheckbox);
    connect(s.autoManageVNCPasswordCheckbox, &QCheckBox::clicked, this,
            &MainWindowController::clickAutoManageVNCPasswordCheckbox);
    connect(s.autoManageScreenSharingCheckbox, &QCheckBox::clicked, this,
            &MainWindowController::clickAutoManageScreenSharingCheckbox);
    connect(s.serviceCheckbox, &QCheckBox::clicked, this, &MainWindowController::clickServiceCheckbox);
    // activated fires only on a user's choice. The setCurrentIndex call in
    // updateUIFromSavedSettings therefore never reaches clickGoogleConnectionDropdown.
    connect(s.googleConnectionDropdown, &QComboBox::activated, this,
            &MainWindowController::clickGoogleConnectionDropdown);
    connect(s.trackAnalyticsHelpButton, &QToolButton::clicked, this, &MainWindowController::clickTrackAnalyticsHelp);
    // Each help button carries a "tag" property from the form, read at click time. 1001 to 1004
    // pick a text in clickAdvancedSettingsHelp; a missing property reads as 0.
    for (QToolButton* help : {s.autoManageHelpButton, s.vncPasswordHelpButton, s.autoStartHelpButton,
                              s.serviceHelpButton}) {
        connect(help, &QToolButton::clicked, this, [this, help] {
            clickAdvancedSettingsHelp(help->property("tag").toInt());
        });
    }
    // Item data equals the row index. currentData and setCurrentIndex therefore both treat the
    // stored method number as a row, so the rows must stay in method order.
    for (int i = 0; i < s.googleConnectionDropdown->count(); ++i)
        s.googleConnectionDropdown->setItemData(i, i);  // the tag is the method number

    for (QLineEdit* field : {m.loginField, m.passwordField, s.vncPasswordField}) {
        // textEdited fires only on typing, never on setText. Filling the fields from saved
        // settings therefore neither mirrors the VNC password nor shows the settings note.
        connect(field, &QLineEdit::editingFinished, this, [this, field] { controlTextDidEndEditing(field); });
        connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    }
    // The form's default button works only in dialogs, and the window is none.
    for (QLineEdit* field : {m.loginField, m.passwordField})
        connect(field, &QLineEdit::returnPressed, this, [this, field] { returnPressedInAccountField(field); });

    connect(_analyticsUi->analyticsYesButton, &QPushButton::clicked, this,
            &MainWindowController::clickTrackAnalyticsDialogYes);
    connect(_analyticsUi->analyticsNoButton, &QPushButton::clicked, this,
            &MainWindowController::clickTrackAnalyticsDialogNo);
    connect(_analyticsUi->analyticsTellMeMoreButton, &QPushButton::clicked, this,
            &MainWindowController::clickTrackAnalyticsDialogTellMeMore);
    connect(_connectHelpUi->connectHelpOkButton, &QPushButton::clicked, this,
            &MainWindowController::clickConnectHelpDialogOk);
}

// _trayWatch is null until setUpQuit runs, so Show and Hide before then are ignored.
bool MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _mainWindow.get() && _trayWatch) {
        if (event->type() == QEvent::Show) {
            followSystemTray();
            _trayWatch->start();
        } else if (event->type() == QEvent::Hide) {
            _trayWatch->stop();
        }
    }
    // closingDown lets the application's own shutdown close the window normally. Otherwise a Close
    // with a tray proceeds and hides the window while the tray item stays.
    if (watched == _mainWindow.get() && event->type() == QEvent::Close && !QCoreApplication::closingDown()) {
        // The agent lives on in the tray; without one the window only minimises.
        if (!_statusItem || !QSystemTrayIcon::isSystemTrayAvailable()) {
            // Ignoring the event and returning true stops the close. The window is minimised
            // instead, so the agent stays reachable from the taskbar.
            event->ignore();
            _mainWindow->showMinimized();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// --- rendering ----------------------------------------------------------------------------

QString MainWindowController::screenSharingString()
{
    return static_cast<int>(OptionsManager::appKitVersionNumber) <= 824 ? QStringLiteral("Apple Remote Desktop")
                                                                         : QStringLiteral("Screen Sharing");
}

// For example, 5 seconds left gives "Retrying in 5 seconds...".
QString MainWindowController::getReconnectCountdownText() const
{
    return QStringLiteral("Retrying in %1 seconds...")
        .arg(ConnectionManager::sharedConnectionManager()->timeLeftUntilReconnect());
}

// The queued call runs updateUI on this object's thread and outside the caller's stack. That holds
// even when the notification comes from another thread, which is what the assert in updateUI
// expects.
void MainWindowController::connectionStateChanged()
{
    // One redraw per notification, always in a later turn of the main loop.
    QMetaObject::invokeMethod(this, &MainWindowController::updateUI, Qt::QueuedConnection);
}

// Root work is shown through updateUI, which reads the executor's activity and whether it awaits a
// password.
void MainWindowController::rootWorkChanged()
{
    connectionStateChanged();
}

QString MainWindowController::administratorPasswordWaitText()
{
    return QStringLiteral("Waiting for the administrator password. Type it in the password dialog, or click Cancel.");
}

// The name is remembered even before the tray item exists. Any name other than the two checked
// shows the blank icon.
void MainWindowController::setStatusItemImage(const QString& name)
{
    _statusItemImageName = name;
    if (!_statusItem)
        return;
    if (name == QLatin1String("status-normal"))
        _statusItem->setIcon(_statusItemConnected);
    else if (name == QLatin1String("status-red"))
        _statusItem->setIcon(_statusItemError);
    else
        _statusItem->setIcon(_statusItemNotConnected);
}

// Every name other than "DotGreen" shows the yellow dot.
void MainWindowController::setDotImage(const QString& name)
{
    _statusDotImageName = name;
    _mainUi->statusImageView->setPixmap(name == QLatin1String("DotGreen") ? _dotConnectedImage
                                                                          : _dotNotConnectedImage);
}

// isVisibleTo the main window answers the same whether the window itself is shown or hidden.
bool MainWindowController::isSpinnerRunning() const
{
    return _mainUi->progressIndicator->isVisibleTo(_mainWindow.get());
}

// Builds every visible state from scratch on each call. It starts from idle defaults, takes the
// first matching row of the connection state variables, and then overlays the countdown, root work
// and a pending password question. Nothing from the previous redraw carries over.
void MainWindowController::updateUI()
{
    Q_ASSERT(QThread::currentThread() == thread());
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    const QString ss = screenSharingString();

    // Step 1: start values.
    QString status = QStringLiteral("Not Connected");
    QString button = QStringLiteral("Connect");
    QString warning;
    QString dot = QStringLiteral("DotYellow");
    QString trayImage = QStringLiteral("status-blank");
    Mode mode = Mode::Idle;
    QLineEdit* focus = nullptr;

    // Step 2: the first row that holds.
    const StateVariable& credentials = cm->credentialsValidated();
    const StateVariable& onlyOnce = cm->loggedInOnlyOnce();
    const StateVariable& vnc = cm->vncServiceFound();
    const StateVariable& ssh = cm->sshServiceFound();
    const StateVariable& probed = cm->vncServiceProbed();
    const bool sshOn = om->isSSHEnabled();
    const QString connecting = QStringLiteral("Connecting...");
    const QString cancel = QStringLiteral("Cancel");
    // While the start is retried, why the last one failed.
    const QString startingText = QStringLiteral("Starting %1...").arg(ss)
                                 + (_screenSharingStartFailure.isEmpty()
                                        ? QString()
                                        : QStringLiteral("\n(%1)").arg(_screenSharingStartFailure));

    // Credentials known to be bad: focus goes to the first empty field of login and password, or
    // stays where it is when both are filled.
    if (credentials.isKnown() && !credentials.value()) {
        warning = QStringLiteral("Please enter your Google credentials.");
        mode = Mode::Idle;
        if (_mainUi->loginField->text().isEmpty())
            focus = _mainUi->loginField;
        else if (_mainUi->passwordField->text().isEmpty())
            focus = _mainUi->passwordField;
    } else if (onlyOnce.isKnown() && !onlyOnce.value()) {
        // Not another copy of ours: a lock file that cannot serve says why.
        warning = LockManager::sharedLockManager()->lockProblem();
        if (warning.isEmpty())
            warning = QStringLiteral("This computer is already logged in as %1.").arg(om->username());
        mode = Mode::Idle;
        focus = _mainUi->loginField;
    } else if (onlyOnce.isUpdating()) {
        status = connecting;
        button = cancel;
        mode = Mode::Busy;
    } else if (vnc.isKnown() && !vnc.value()) {
        // A port another user's program holds is named: no start of ours can take it.
        const QString held = ScreenSharingControl::notRunningReason();
        warning = !held.isEmpty()                 ? QStringLiteral("VNC Server not found: %1.").arg(held)
                  : cm->reconnectAfterAutoStart() ? startingText
                                                  : QStringLiteral("VNC Server not found. Please enable %1.").arg(ss);
        mode = Mode::Busy;
    } else if (vnc.isUpdating()) {
        status = connecting;
        button = cancel;
        mode = Mode::Busy;
    } else if (vnc.isNotStarted()) {
        if (cm->reconnectAfterAutoStart()) {
            warning = startingText;
            mode = Mode::Busy;
        } else {
            // An attempt that ended for want of administrator rights says why.
            warning = _screenSharingRefusal;
            mode = Mode::Idle;
        }
    } else if (sshOn && ssh.isKnown() && !ssh.value()) {
        warning = QStringLiteral("SSH Server not found. Please enable Remote Login.");
        mode = Mode::Idle;
    } else if (sshOn && ssh.isUpdating()) {
        mode = Mode::Busy;
    } else if (sshOn && ssh.isNotStarted()) {
        mode = Mode::Idle;
    } else if (probed.isUpdating()) {
        status = connecting;
        button = cancel;
        mode = Mode::Busy;
    } else if (probed.isNotStarted()) {
        mode = Mode::Idle;
    } else {
        // An injected reader, when set, replaces the connection manager's values. The warning
        // source then also switches to warningForError.
        const EngineState engine = _engineStateReader ? _engineStateReader()
                                                      : EngineState{cm->getJingleLoginState(), cm->getJingleError(),
                                                                    cm->jingleClient()->getLoginTarget()};
        const int error = engine.error;
        // Value 1 is the only one that gives Connected. 2 and 4 read as connecting, 3 as
        // disconnecting, and any unlisted value as busy with the default texts. 0 is idle unless a
        // sign-in target is set with no error.
        switch (engine.loginState) {
        case 0:
            // A sign-in just asked for that the engine thread has not begun: still
            // connecting, and the account lock stays held (another copy of the
            // agent would otherwise take it and sign in as well).
            if (engine.loginTarget != 0 && error == 0) {
                status = connecting;
                button = cancel;
                mode = Mode::Busy;
            } else {
                mode = Mode::Idle;
            }
            break;
        case 1:
            status = QStringLiteral("Connected");
            button = QStringLiteral("Disconnect");
            mode = Mode::Connected;
            break;
        case 2:
        case 4:
            status = connecting;
            button = cancel;
            mode = Mode::Busy;
            break;
        case 3:
            status = QStringLiteral("Disconnecting...");
            button = cancel;
            mode = Mode::Busy;
            break;
        default:
            mode = Mode::Busy;
            break;
        }
        // The warning names the cause the engine gave for a failed sign-in, when it has one.
        warning = _engineStateReader ? ConnectionManager::warningForError(error) : cm->getWarning();
    }
    // This warning appears only when nothing else is said, the window is idle and the password
    // field is still empty. Typing a password clears it at the next redraw.
    if (warning.isEmpty() && mode == Mode::Idle && om->storedPasswordUnreadable()
        && _mainUi->passwordField->text().isEmpty()) {
        warning = storedPasswordUnreadableWarning();
        focus = _mainUi->passwordField;
    }

    // Step 3: the countdown.
    const int countdown = cm->timeLeftUntilReconnect();
    // A countdown always makes the attempt busy and is appended after a blank line. For example,
    // warning "A" with 5 seconds left becomes "A\n\nRetrying in 5 seconds...".
    if (countdown > 0) {
        status = connecting;
        button = cancel;
        mode = Mode::Busy;
        warning = warning + (warning.isEmpty() ? QString() : QStringLiteral("\n\n")) + getReconnectCountdownText();
    }
    // Root work runs without the window waiting for it: the window says what
    // runs. The attempt's Screen Sharing work keeps the attempt busy, and
    // Cancel ends it; other work (Launch on Reboot, a new VNC password) is
    // said beside what the window shows.
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    const QString running = executor->activity();
    // The attempt's own Screen Sharing work replaces the warning entirely. With no activity text
    // it reads "Starting <server>...".
    if (isScreenSharingWorkUnderWay()) {
        status = connecting;
        button = cancel;
        mode = Mode::Busy;
        warning = (running.isEmpty() ? QStringLiteral("Starting %1").arg(ss) : running) + QStringLiteral("...");
    } else if (!running.isEmpty()) {
        warning = warning + (warning.isEmpty() ? QString() : QStringLiteral("\n\n")) + running + QStringLiteral("...");
    }
    // While a password dialog is open the window says so, and its Cancel
    // takes the question back. An attempt waiting on it reads as connecting,
    // as in every other state of an attempt; another action's (Launch on
    // Reboot, say) leaves the connection's status as it is.
    if (executor->isAwaitingAuthentication()) {
        if (mode == Mode::Busy)
            status = connecting;
        button = cancel;
        mode = Mode::Busy;
        warning = administratorPasswordWaitText();
    }
    // A warning or countdown turns the tray icon red. A connected redraw later sets both the green
    // dot and the normal icon over this.
    if (!warning.isEmpty() || countdown > 0) {
        dot = QStringLiteral("DotYellow");
        trayImage = QStringLiteral("status-red");
    }

    // Step 4: apply.
    _settingsUi->managedServerOnlyLabel->setVisible(cm->servesUnmanagedServer());
    _mainUi->connectButton->setText(button);
    if (_menuConnectItem)
        _menuConnectItem->setText(button);
    _mainUi->connectStatusLabel->setText(status);
    // Connected overrides the dot and tray image chosen above, even when a warning is present.
    switch (mode) {
    case Mode::Connected:
        dot = QStringLiteral("DotGreen");
        trayImage = QStringLiteral("status-normal");
        setControlsEnabled(false);
        break;
    case Mode::Idle:
        setControlsEnabled(true);
        // Every idle redraw releases the account lock. This is why a requested sign-in the engine
        // has not begun must stay busy above.
        LockManager::sharedLockManager()->releaseLock();
        break;
    case Mode::Busy:
        // Between attempts the advice of a failure ("choose ... in Advanced
        // Settings") can be followed: the next attempt reads the method anew.
        // Set once, never off and on again: the countdown redraws every second.
        applyEnabledStates(false, countdown > 0);
        break;
    }
    // Focus moves only when a row chose a field. Otherwise the user's focus is left where it is.
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
    setDotImage(dot);
    setStatusItemImage(trayImage);
    _mainUi->progressIndicator->setVisible(mode == Mode::Busy);
    _lastMode = mode;
    // The connect-help window opens once per run: on a first run, at the first connected redraw.
    if (mode == Mode::Connected && om->firstRun() && !_helpDialogsHaveBeenShown)
        showConnectHelpDialog();
    // Comes last, so the warning logged matches what every other control now shows.
    showWarning(warning);
}

// Idle and connected redraws use one flag for all controls, including the connection method
// dropdown.
void MainWindowController::setControlsEnabled(bool enabled)
{
    applyEnabledStates(enabled, enabled);
}

// Disabling a control, even for a moment, closes its open list and sends the
// keyboard focus elsewhere: a control is only touched when its state changes
// (setEnabled and setHidden do nothing then).
void MainWindowController::applyEnabledStates(bool enabled, bool connectionMethod)
{
    Ui::MainWindow& m = *_mainUi;
    Ui::SettingsWindow& s = *_settingsUi;
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    m.loginField->setEnabled(enabled);
    m.passwordField->setEnabled(enabled);
    // The VNC password field stays disabled while its value is managed automatically, even when
    // everything else is enabled.
    s.vncPasswordField->setEnabled(enabled && !om->autoManageVNCPassword());
    for (QAbstractButton* control : std::initializer_list<QAbstractButton*>{
             m.rememberCheckbox, s.autoManageVNCPasswordCheckbox, s.autoStartScreenSharingCheckbox,
             s.autoManageScreenSharingCheckbox, s.encryptionCheckbox, s.serviceCheckbox, m.whyGmailButton})
        control->setEnabled(enabled);
    // The why-account link is hidden, not just greyed, whenever the controls are disabled.
    m.whyGmailButton->setHidden(!enabled);
    s.trackAnalyticsCheckbox->setEnabled(enabled);
    for (QLabel* label : {m.loginLabel, m.passwordLabel, s.vncPasswordLabel})
        setLabelEnabled(label, enabled);
    setConnectionMethodEnabled(connectionMethod);
}

// The settings link is recoloured only when its colour actually differs, following the change-only
// rule above.
void MainWindowController::setConnectionMethodEnabled(bool enabled)
{
    _settingsUi->googleConnectionDropdown->setEnabled(enabled);
    setLabelEnabled(_settingsUi->googleConnectionDropdownLabel, enabled);
    const QColor link = enabled ? kLinkBlue : QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
    if (textColor(_mainUi->settingsButton) != link)
        setTextColor(_mainUi->settingsButton, link);
}

// Each call logs the warning off the console. During a countdown, when updateUI redraws every
// second, that means a log line each second.
void MainWindowController::showWarning(const QString& warning)
{
    if (warning.isEmpty()) {
        hideWarning();
        return;
    }
    Logger::sharedLogger()->infoNoConsole(QStringLiteral("Warning: %1").arg(warning));
    _mainUi->warningCustomView->show();
    _mainUi->warningLabel->setText(warning);
}

void MainWindowController::hideWarning()
{
    _mainUi->warningLabel->setText(QString());
    _mainUi->warningCustomView->hide();
}

// The note and the version share the footer: showing one hides the other. Any text set elsewhere
// is reset to the default note.
void MainWindowController::showSettingsWarning(bool show)
{
    _mainUi->settingsWarningLabel->setText(QStringLiteral("Settings will be saved on connect"));
    _mainUi->settingsWarningLabel->setVisible(show);
    _mainUi->versionLabel->setVisible(!show);
}

// --- alerts -----------------------------------------------------------------------------------

QWidget* MainWindowController::alertParent() const
{
    // Alerts are parented only to a visible main window. With the window hidden they are top-level
    // windows of their own.
    return _mainWindow->isVisible() ? _mainWindow.get() : nullptr;
}

// Adds eight line heights to the title's width in a bold font 1.25 times larger. For example, a
// 200 px title with 16 px lines needs 328 px.
int MainWindowController::alertMinimumWidth(const QString& title)
{
    // The window manager writes the title in its own font, often bold and
    // larger than ours, beside a window icon and up to three buttons, and
    // centres it on some desktops: room for all of that on both sides.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    const int lineHeight = QFontMetrics(QApplication::font()).height();
    return QFontMetrics(titleFont).horizontalAdvance(title) + 8 * lineHeight;
}

// Does nothing when the box's layout is not a grid. Otherwise the spacer sits alone in a new
// bottom row spanning every column.
void MainWindowController::keepTitleWhole(QMessageBox& box)
{
    // The box sizes itself to its texts and wraps the message narrow, and the
    // title bar then cuts the title short: a row as wide as the title needs
    // keeps it whole (the box fixes its size from its layout's minimum).
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(alertMinimumWidth(box.windowTitle()), 0, QSizePolicy::Fixed,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
}

// Returns the index of the pressed button in buttons, or -1 when the box ends another way, for
// example by the quit shortcut. The first button is the accept and default button. Escape presses
// the last one, so for {"Yes","Cancel"} Escape returns 1.
int MainWindowController::runAlert(const QString& title, const QString& message, const QStringList& buttons,
                                   bool warningIcon)
{
    QMessageBox box(warningIcon ? QMessageBox::Warning : QMessageBox::Information, title, title,
                    QMessageBox::NoButton, alertParent());
    box.setInformativeText(message);
    // Ctrl+Q quits from the panel too: the quit ends its loop, and the caller
    // takes no answer from it (_quitting).
    if (_quitAction)
        box.addAction(_quitAction);
    QList<QPushButton*> added;
    for (const QString& text : buttons)
        added.append(box.addButton(text, added.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!added.isEmpty()) {
        box.setDefaultButton(added.first());
        box.setEscapeButton(added.size() > 1 ? added.last() : added.first());
    }
    keepTitleWhole(box);
    box.exec();
    return static_cast<int>(added.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}

// --- ConnectionManagerDelegate ------------------------------------------------------------------

void MainWindowController::localServicesNotReady()
{
    // Called when the local VNC service is missing. The branches below reconnect, explain, start
    // the server without asking, or ask first.
    info(QStringLiteral("Local services not ready."));
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // A server that is already running needs nothing started; the attempt resumes as after an
    // auto-start.
    if (ScreenSharingControl::isRunning()) {
        cm->attemptReconnectAfterAutoStart();
    } else if (const QString heldBy = ScreenSharingControl::notRunningReason(); !heldBy.isEmpty()) {
        // Another user's program holds the port: no server started here could
        // listen there, so no password goes to the helper and no administrator
        // rights are asked for. The window names the holder until it is gone.
        if (!om->alwaysAllowAutoVNCStart())
            askToManageScreenSharing(heldBy);
        if (_quitting)
            return;
        cm->attemptReconnect();
    } else if (om->alwaysAllowAutoVNCStart()) {
        startManagedServer();
    } else if (askToManageScreenSharing({})) {
        info(QStringLiteral("User chose to allow auto management of screen sharing."));
        CommandExecutor::sharedCommandExecutor()->userActed();
        // A yes stores both parts of automatic management, then sets the VNC password to the
        // password now typed in the window.
        om->setAlwaysAllowAutoVNCStart(true);
        om->setAutoManageVNCPassword(true);
        // Not a random one: viewers told that the password is managed
        // ("automanage-vnc") answer with the account password.
        om->setVncPassword(_mainUi->passwordField->text());
        startManagedServer();
    } else if (_quitting) {
        return;
    } else {
        cm->attemptReconnect();
    }
    // The answer may have changed options, so the settings form is refreshed before the window
    // redraws.
    updateUIFromSavedSettings();
    updateUI();
}

bool MainWindowController::askToManageScreenSharing(const QString& heldBy)
{
    const QString ss = screenSharingString();
    const QString title = QStringLiteral("Screen Sharing Not Running");
    if (!heldBy.isEmpty()) {
        // Nothing to choose: the panel says why, and the attempt goes on as
        // after "I'll do it myself".
        runAlert(title,
                 QStringLiteral("Corvane Connect cannot manage %1 now: %2.  Once that program has ended, Corvane "
                                "Connect will ask again whether to manage %1 for you.")
                     .arg(ss, heldBy),
                 {QStringLiteral("Okay")});
        return false;
    }
    const int pressed = runAlert(title,
                                 QStringLiteral("Do you want to allow Corvane Connect to automatically manage %1?  "
                                                "This will simplify your setup process.  You can change this setting "
                                                "at any time by going to Advanced Settings.")
                                     .arg(ss),
                                 {QStringLiteral("Manage %1 for me").arg(ss), QStringLiteral("I'll do it myself")});
    const bool manage = pressed == 0 && !_quitting;
    // The refusal is logged only for a real answer, not when a quit ended the panel.
    if (!manage && !_quitting)
        info(QStringLiteral("User chose to not allow auto management of screen sharing."));
    return manage;
}

// Creates a fresh token, destroying any earlier one, and redraws so the window shows the work.
// startManagedServer and restartManagedServer hand the token to the helper calls.
QObject* MainWindowController::beginScreenSharingWork()
{
    _screenSharingWork = std::make_unique<QObject>();
    connectionStateChanged();
    return _screenSharingWork.get();
}

void MainWindowController::endScreenSharingWork()
{
    // Returns early when no work is under way. Cancel and a late helper completion can both call
    // this, and only the first redraws.
    if (!_screenSharingWork)
        return;
    _screenSharingWork.reset();
    connectionStateChanged();
}

// The steps run in order: clear the last start failure, begin the work, give the helper the VNC
// password, start the server, then handle the result in the callback.
void MainWindowController::startManagedServer()
{
    _screenSharingStartFailure.clear();
    QObject* work = beginScreenSharingWork();
    // The helper starts its server only with a password set.
    OptionsManager::sharedOptionsManager()->giveVncPasswordToManagedServer(work, [this, work] {
        ScreenSharingControl::start(work, [this](bool started) {
            endScreenSharingWork();
            ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
            CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
            // When administrator rights were refused, the attempt is cancelled instead of retried.
            // The refusal text is kept for updateUI's not-started row.
            if (executor->isHeldUntilUserActs()) {
                // Without administrator rights every later attempt would fail the same
                // way, and asking again is for the user to decide: this attempt ends,
                // and the window says why and what asks again.
                const QString refusal = QStringLiteral("%1 was not started. %2 Click Connect to be asked again.")
                                            .arg(screenSharingString(), executor->lastFailureDescription());
                // On the console once, not at every attempt of the agent's own.
                if (refusal != _screenSharingRefusal)
                    info(refusal);
                else
                    Logger::sharedLogger()->infoNoConsole(refusal);
                _screenSharingRefusal = refusal;
                cm->cancelAttempt();
                return;
            }
            // A failed start is kept for startingText, yet the attempt still continues as after an
            // auto-start.
            if (!started)
                _screenSharingStartFailure = executor->lastFailureDescription();
            cm->attemptReconnectAfterAutoStart();
        });
    });
}

// --- actions -----------------------------------------------------------------------------------

void MainWindowController::copyAccountFieldsToSettings()
{
    // Used before connecting and before quitting, so typed but unsaved values reach the options.
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setUsername(_mainUi->loginField->text());
    om->setPassword(_mainUi->passwordField->text());
    om->setVncPassword(_settingsUi->vncPasswordField->text());
}

// One button serves Connect, Cancel and Disconnect; the connection manager decides which applies
// from its own state.
void MainWindowController::clickConnectButton(QObject*)
{
    info(QStringLiteral("Connect button was clicked."));
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    if (executor->isAwaitingAuthentication() || isScreenSharingWorkUnderWay()) {
        // Cancel while a password dialog is open or the attempt's Screen
        // Sharing work runs: the question is taken back, nobody waits for that
        // work any more (a helper already running ends by itself), and the
        // attempt that needed it ends (a session signed in stays).
        endScreenSharingWork();
        executor->withdrawQuestion();
        // A session whose login state is 1, which updateUI shows as Connected, survives the
        // cancel; any other state has its attempt ended.
        if (cm->getJingleLoginState() != 1)
            cm->cancelAttempt();
        return;
    }
    // The user acts: administrator rights may be asked for again.
    executor->userActed();
    // A new press starts clean: the refusal and start-failure texts from the last attempt no
    // longer show.
    _screenSharingRefusal.clear();
    _screenSharingStartFailure.clear();
    // Only the server the helper started follows the password access switch;
    // a server of the user's own has its own authentication and is left alone.
    // Cancel and Disconnect are never taken for it.
    if (cm->connectButtonConnects() && !ScreenSharingControl::isScreenSharingPasswordAccessEnabled()
        && ScreenSharingControl::isManagedServerRunning()) {
        info(QStringLiteral("Screen sharing password access flag not set."));
        restartManagedServer();
        return;
    }
    // Normal path: clear the warning and settings note, save the fields, log the options, then ask
    // the manager to change state.
    hideWarning();
    showSettingsWarning(false);
    copyAccountFieldsToSettings();
    OptionsManager::sharedOptionsManager()->logOptions();
    cm->userRequestedConnectionStateChange();
}

void MainWindowController::restartManagedServer()
{
    // The restart's result is ignored; the attempt resumes either way.
    ScreenSharingControl::restart(beginScreenSharingWork(), [this](bool) {
        endScreenSharingWork();
        ConnectionManager::sharedConnectionManager()->attemptReconnectAfterAutoStart();
    });
}

void MainWindowController::clickMenuConnect(QObject* sender)
{
    // Shows the window before acting, so any alert the press raises has a visible parent.
    clickMenuShowWindow(sender);
    clickConnectButton(sender);
}

void MainWindowController::clickMenuShowWindow(QObject*)
{
    // showNormal also restores a window minimised by eventFilter's close handling.
    _mainWindow->showNormal();
    _mainWindow->raise();
    _mainWindow->activateWindow();
}

void MainWindowController::clickMenuQuit(QObject*)
{
    // The fields are saved before the quit signal, so typed values survive the quit.
    copyAccountFieldsToSettings();
    emit terminateRequested();
}

void MainWindowController::clickSettingsButton()
{
    _settingsWindow->show();
    _settingsWindow->raise();
    _settingsWindow->activateWindow();
}

void MainWindowController::clickSaveLogButton()
{
    AppMetadataManager* meta = AppMetadataManager::sharedAppMetadataManager();
    // Falls back to the home folder when there is no desktop path or the folder does not exist.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    QFileDialog panel(alertParent(), QString(), folder);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    if (_quitAction)
        panel.addAction(_quitAction);
    panel.setNameFilter(QStringLiteral("Text files (*.txt)"));
    panel.setDefaultSuffix(QStringLiteral("txt"));
    // The suggested name includes the app name and version; the default suffix adds ".txt" when
    // the user leaves it off.
    panel.selectFile(QStringLiteral("%1 v%2 for Mac Logfile.txt").arg(meta->appName(), meta->version()));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    const QString path = panel.selectedFiles().constFirst();
    QSaveFile file(path);
    const QByteArray text = Logger::sharedLogger()->logText().toUtf8();
    // A failed open or short write skips commit, so QSaveFile discards the temporary file and an
    // existing file is left unchanged.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        // Nothing else depends on the export; the user learns of it from the log.
        Logger::sharedLogger()->error(
            QStringLiteral("Could not save the log to %1: %2").arg(path, file.errorString()));
    }
}

void MainWindowController::clickCleanSettingsButton()
{
    // Only "Yes", at index 0, cleans. Cancel (1) and a quit (-1) both take the else branch.
    const int pressed = runAlert(QStringLiteral("Clean all settings?"),
                                 QStringLiteral("Are you sure you want to clear all settings for Corvane Connect?"),
                                 {QStringLiteral("Yes"), QStringLiteral("Cancel")}, true);
    if (pressed == 0) {
        info(QStringLiteral("User chose to clean all settings"));
        CommandExecutor::sharedCommandExecutor()->userActed();
        cleanAllSettings();
    } else {
        info(QStringLiteral("cancel clean settings"));
    }
}

void MainWindowController::cleanAllSettings()
{
    // The cleaning finishes through a callback, which refills the settings form from the cleaned
    // options.
    OptionsManager::sharedOptionsManager()->cleanAllSettings(this, [this] { updateUIFromSavedSettings(); });
}

void MainWindowController::clickWhyGmailButton()
{
    runAlert(QStringLiteral("Why do I need a Gmail account?"),
             QStringLiteral("Corvane Connect uses Google Talk's servers to connect your iPhone to your Mac without "
                            "requiring any network setup at all.  Just put your credentials in, and we'll do the "
                            "magic!"),
             {QStringLiteral("Okay")});
}

void MainWindowController::clickAdvancedSettingsHelp(int tag)
{
    const QString ss = screenSharingString();
    QString title;
    QString message;
    // 1001 to 1004 give the texts for auto-manage, VNC password, auto-start and launch on reboot.
    // Any other tag shows an alert with an empty title and message.
    switch (tag) {
    case 1001:
        title = QStringLiteral("Auto Manage %1").arg(ss);
        message = QStringLiteral(
                      "If this option is enabled, Corvane Connect will automatically manage %1 for you.  \n\nThis "
                      "means that whenever you connect, Corvane Connect will check if %1 is already running; if it "
                      "is not, it will automatically start it.  \n\nCorvane Connect will also manage your %1 "
                      "password for you by setting it to your Gmail password.  This lets you setup Corvane using one "
                      "less password.  You can always set the password to a different phrase if you'd like by "
                      "unchecking 'Use Gmail Password for VNC Password.'")
                      .arg(ss)
                  + QStringLiteral("\n\n")
                  + QStringLiteral("If you'd rather set up %1 yourself, you'll find instructions at %2.")
                        .arg(ss, supportPageURL());
        break;
    case 1002:
        title = QStringLiteral("Use Gmail Password for VNC Password");
        message = QStringLiteral(
                      "If this option is enabled, Corvane Connect will set your VNC password (i.e., %1 password) to "
                      "your Gmail password.  Corvane uses this password to connect to your desktop.\n\nIf you'd like "
                      "to revert back to your original %1 password, simply uncheck the box and Corvane Connect will "
                      "change the password back to what you had set previously.  \n\nTo set your own %1 password, "
                      "uncheck the option and enter in your desired password in the text field. \n\nThis simplifies "
                      "the setup process and means there's one less password to remember! ")
                      .arg(ss);
        break;
    case 1003:
        title = QStringLiteral("Auto Start %1").arg(ss);
        message = QStringLiteral(
                      "If this option is enabled, Corvane Connect will automatically start %1 on your desktop if it "
                      "is not already running. \n\nCorvane Connect will perform this check every time you connect.  "
                      "This helps makes sure that %1 is always running, so that you can have access to your desktop "
                      "at all times.")
                      .arg(ss);
        break;
    case 1004:
        title = QStringLiteral("Launch on reboot");
        message = QStringLiteral(
            "If this option is enabled, Corvane Connect will automatically launch every time you boot up your Mac. "
            "\n\nIf you use a login window when your computer starts up, Corvane Connect will be started then so "
            "that you can remotely login to your computer.  Corvane Connect will also be running after you login. "
            "\n\nThis helps makes sure that Corvane Connect is always running so you never lose access to your "
            "desktop!");
        break;
    default:
        break;
    }
    runAlert(title, message, {QStringLiteral("Ok")});
}

void MainWindowController::clickRememberCheckbox()
{
    // Only stored in the options; saving happens on connect, as the settings note says.
    OptionsManager::sharedOptionsManager()->setShouldRememberPassword(
        _mainUi->rememberCheckbox->checkState() == Qt::Checked);
}

void MainWindowController::clickAutoStartScreenSharingCheckbox()
{
    // The change allows administrator rights to be asked for again.
    CommandExecutor::sharedCommandExecutor()->userActed();
    OptionsManager::sharedOptionsManager()->setAlwaysAllowAutoVNCStart(
        _settingsUi->autoStartScreenSharingCheckbox->checkState() == Qt::Checked);
    // Keeps the combined box in step with this box and the VNC password box.
    updateAutoManageScreenSharingCheckbox();
}

void MainWindowController::clickEncryptionButton()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setIsSSHEnabled(_settingsUi->encryptionCheckbox->checkState() == Qt::Checked);
    // Saved at once, unlike the remember and update boxes, which only set the option.
    om->saveOptions();
}

void MainWindowController::clickUpdateCheckbox()
{
    OptionsManager::sharedOptionsManager()->setIsUpdateEnabled(_settingsUi->updateCheckbox->checkState()
                                                               == Qt::Checked);
}

void MainWindowController::clickTrackAnalyticsCheckbox()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setShouldTrackAnalytics(_settingsUi->trackAnalyticsCheckbox->checkState() == Qt::Checked);
    om->saveOptions();
}

void MainWindowController::clickAutoManageVNCPasswordCheckbox()
{
    CommandExecutor::sharedCommandExecutor()->userActed();
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // On copies the typed account password and locks the field. Off restores the earlier VNC
    // password when one is recorded (a non-null value) and unlocks the field.
    const bool on = _settingsUi->autoManageVNCPasswordCheckbox->checkState() == Qt::Checked;
    om->setAutoManageVNCPassword(on);
    if (on) {
        _settingsUi->vncPasswordField->setText(_mainUi->passwordField->text());
        _settingsUi->vncPasswordField->setEnabled(false);
    } else {
        if (!om->prevSetVNCPwd().isNull())
            _settingsUi->vncPasswordField->setText(om->prevSetVNCPwd());
        _settingsUi->vncPasswordField->setEnabled(true);
    }
    updateAutoManageScreenSharingCheckbox();
    // Set after updateAutoManageScreenSharingCheckbox, which resets the note to the default text.
    if (!on)
        _mainUi->settingsWarningLabel->setText(QStringLiteral("If previously set, password will be reverted"));
}

void MainWindowController::clickAutoManageScreenSharingCheckbox()
{
    // The box moved off -> mixed -> on; mixed asks for on, anything else for off.
    const Qt::CheckState wanted = _settingsUi->autoManageScreenSharingCheckbox->checkState() == Qt::PartiallyChecked
                                      ? Qt::Checked
                                      : Qt::Unchecked;
    _settingsUi->autoManageVNCPasswordCheckbox->setCheckState(wanted);
    _settingsUi->autoStartScreenSharingCheckbox->setCheckState(wanted);
    clickAutoManageVNCPasswordCheckbox();
    clickAutoStartScreenSharingCheckbox();
}

void MainWindowController::clickServiceCheckbox()
{
    // The box cycles off, then mixed, then on. The mixed state that follows a click on an off box
    // asks to enable; any other state asks to disable.
    const bool enable = _settingsUi->serviceCheckbox->checkState() == Qt::PartiallyChecked;
    CommandExecutor::sharedCommandExecutor()->userActed();
    changeLaunchOnReboot(enable);
}

void MainWindowController::changeLaunchOnReboot(bool enable)
{
    // Both outcomes redraw from the real settings. Success also raises the half-set warning when
    // only one part is on; failure shows the returned cause.
    OptionsManager::sharedOptionsManager()->setLaunchOnReboot(
        enable, this, [this](std::optional<OptionsManager::LaunchOnRebootFailure> failure) {
            if (!failure) {
                updateServiceCheckboxState();
                return;
            }
            // What was changed has been put back: the box shows what is set up now,
            // and the panel says which part failed and why.
            renderServiceCheckbox();
            info(QStringLiteral("clickServiceCheckbox: could not change Launch on Reboot settings"));
            runAlert(QStringLiteral("Could not change Launch on Reboot settings."),
                     launchOnRebootFailureText(*failure), {QStringLiteral("Okay")}, true);
        });
    // Until the change is made, the box shows what is set up now.
    renderServiceCheckbox();
}

// Builds the failure text. For example, service, enabling, cause " denied " gives "Service could
// not be enabled.  denied.  Please go to Advanced Settings and try setting the Launch on Reboot
// setting again."
QString MainWindowController::launchOnRebootFailureText(const OptionsManager::LaunchOnRebootFailure& failure)
{
    QString cause = failure.cause.trimmed();
    if (!cause.isEmpty() && !cause.endsWith(QLatin1Char('.')))
        cause += QLatin1Char('.');
    QString text = QStringLiteral("%1 could not be %2.")
                       .arg(failure.agent ? QStringLiteral("Agent") : QStringLiteral("Service"),
                            failure.enabling ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    if (!cause.isEmpty())
        text += QStringLiteral("  ") + cause;
    // Another try helps when the user (or a typo) said no, or a file could not
    // be written; a missing helper or polkit does not come back by itself.
    const bool retryHelps = !failure.agent || failure.rootFailure == RootRunFailure::AuthenticationDismissed
                            || failure.rootFailure == RootRunFailure::NotAuthorized;
    if (retryHelps)
        text += QStringLiteral("  Please go to Advanced Settings and try setting the Launch on Reboot setting again.");
    return text;
}

void MainWindowController::clickGoogleConnectionDropdown()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // The item data is the row index, so the stored method is the row number.
    const int tag = _settingsUi->googleConnectionDropdown->currentData().toInt();
    info(QStringLiteral("Google connect method changed from: %1 to: %2").arg(om->googleConnectionMethod()).arg(tag));
    om->setGoogleConnectionMethod(tag);
}

// These three values come from build macros; the #error checks at the top make them mandatory.
QString MainWindowController::supportPageURL() { return QStringLiteral(CORVANE_SUPPORT_URL); }
QString MainWindowController::analyticsInfoURL() { return QStringLiteral(CORVANE_WEBSITE_URL "/improve"); }
QString MainWindowController::defaultMailDomain() { return QStringLiteral(CORVANE_DEFAULT_MAIL_DOMAIN); }

void MainWindowController::clickTrackAnalyticsHelp()
{
    QDesktopServices::openUrl(QUrl(analyticsInfoURL()));
}

// Both answers store the choice, refresh the settings box, and close the question.
void MainWindowController::clickTrackAnalyticsDialogYes()
{
    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(true);
    updateUIFromSavedSettings();
    _analyticsPermissionWindow->close();
}

void MainWindowController::clickTrackAnalyticsDialogNo()
{
    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(false);
    updateUIFromSavedSettings();
    _analyticsPermissionWindow->close();
}

void MainWindowController::clickTrackAnalyticsDialogTellMeMore() { clickTrackAnalyticsHelp(); }

void MainWindowController::clickConnectHelpDialogOk() { _connectHelpWindow->close(); }

// Completes the login whatever field finished editing. A name without "@" and longer than two
// characters gets the default domain, so "ann" becomes "ann@<domain>" while "ab" stays as it is.
void MainWindowController::controlTextDidEndEditing(QLineEdit*)
{
    const QString login = _mainUi->loginField->text();
    if (!login.contains(QLatin1Char('@')) && login.size() > 2)
        _mainUi->loginField->setText(login + QLatin1Char('@') + defaultMailDomain());
}

void MainWindowController::returnPressedInAccountField(QLineEdit* field)
{
    // The login completion first, so that Connect takes the completed name.
    controlTextDidEndEditing(field);
    // Return presses Connect only while the button is enabled, after the completion above.
    if (_mainUi->connectButton->isEnabled())
        _mainUi->connectButton->click();
}

QString MainWindowController::storedPasswordUnreadableWarning()
{
    return QStringLiteral("The stored password could not be read. Please type your password again.");
}

void MainWindowController::controlTextDidChange(QLineEdit* field)
{
    // The VNC field mirrors the account password only while it is managed automatically. Every
    // typed change shows the save-on-connect note.
    if (field == _mainUi->passwordField && OptionsManager::sharedOptionsManager()->autoManageVNCPassword())
        _settingsUi->vncPasswordField->setText(_mainUi->passwordField->text());
    showSettingsWarning(true);
}

// --- settings rendering ---------------------------------------------------------------------------

void MainWindowController::updateUIFromSavedSettings()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    Ui::MainWindow& m = *_mainUi;
    Ui::SettingsWindow& s = *_settingsUi;
    m.loginField->setText(om->username());
    m.passwordField->setText(om->password());
    m.rememberCheckbox->setChecked(om->shouldRememberPassword());
    s.vncPasswordField->setText(om->vncPassword());
    s.autoStartScreenSharingCheckbox->setChecked(om->alwaysAllowAutoVNCStart());
    s.autoManageVNCPasswordCheckbox->setChecked(om->autoManageVNCPassword());
    if (om->autoManageVNCPassword())
        s.vncPasswordField->setEnabled(false);
    updateAutoManageScreenSharingCheckbox();
    s.trackAnalyticsCheckbox->setChecked(om->shouldTrackAnalytics());
    s.encryptionCheckbox->setChecked(om->isSSHEnabled());
    s.updateCheckbox->setChecked(om->isUpdateEnabled());
    s.googleConnectionDropdown->setCurrentIndex(om->googleConnectionMethod());
    updateServiceCheckboxState();
}

void MainWindowController::updateAutoManageScreenSharingCheckbox()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // Counts the two automatic-management options. Both on gives checked, none gives unchecked,
    // and one gives the mixed state.
    const int on = int(om->autoManageVNCPassword()) + int(om->alwaysAllowAutoVNCStart());
    _settingsUi->autoManageScreenSharingCheckbox->setCheckState(on == 2   ? Qt::Checked
                                                                : on == 0 ? Qt::Unchecked
                                                                          : Qt::PartiallyChecked);
    showSettingsWarning(true);
}

Qt::CheckState MainWindowController::renderServiceCheckbox()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // Counts the service and agent options the same way: both, none, or one (mixed).
    const int on = int(om->isServiceEnabled()) + int(om->isAgentEnabled());
    const Qt::CheckState state = on == 2 ? Qt::Checked : on == 0 ? Qt::Unchecked : Qt::PartiallyChecked;
    _settingsUi->serviceCheckbox->setCheckState(state);
    return state;
}

void MainWindowController::updateServiceCheckboxState()
{
    // Only the mixed state alerts. The message names the part that is not enabled: an enabled
    // agent means the service failed.
    if (renderServiceCheckbox() != Qt::PartiallyChecked)
        return;
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    info(QStringLiteral("updateServiceCheckboxState: could not change Launch on Reboot settings"));
    runAlert(QStringLiteral("Could not change Launch on Reboot settings."),
             om->isAgentEnabled()
                 ? QStringLiteral("Service could not be enabled.  Please go to Advanced Settings and try setting "
                                  "the Launch on Reboot setting again.")
                 : QStringLiteral("Agent could not be enabled.  Please go to Advanced Settings and try setting "
                                  "the Launch on Reboot setting again."),
             {QStringLiteral("Okay")}, true);
}

// --- dialogs ----------------------------------------------------------------------------------------

void MainWindowController::showIntroDialog()
{
    runAlert(QStringLiteral("Welcome to Corvane!"),
             QStringLiteral("With Corvane Connect, you can access your Mac from anywhere in the world.\n\nTo get "
                            "started, here's what you need to do:\n\n1) On the next screen, enter your Gmail ID and "
                            "password.\n\n2) Click the Connect button."),
             {QStringLiteral("Ok")});
}

void MainWindowController::showJingle0619Notice()
{
    _mainWindow->show();
    // Window-modal and opened with open(), so start-up continues without waiting. WA_DeleteOnClose
    // frees the box once it is closed.
    auto* notice = new QMessageBox(QMessageBox::Warning, QStringLiteral("IMPORTANT UPGRADE NOTICE"),
                                   QStringLiteral("IMPORTANT UPGRADE NOTICE"), QMessageBox::NoButton,
                                   _mainWindow.get());
    notice->setInformativeText(QStringLiteral(
        "This release (version 5.5.0 and later) uses an updated version of the chat service's connection method, "
        "which needs the latest version of the phone client.  Please update your client programs and this agent "
        "as soon as possible to avoid instability."));
    notice->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    notice->setWindowModality(Qt::WindowModal);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    keepTitleWhole(*notice);
    if (_quitAction)
        notice->addAction(_quitAction);
    // finished fires however the box ends, so any way of closing records the notice as shown.
    connect(notice, &QMessageBox::finished, this, [] {
        OptionsManager::sharedOptionsManager()->setDisplayed_jingle_0_6_19_notice(true);
    });
    _upgradeNotice = notice;
    notice->open();
}

void MainWindowController::windowDidAppear()
{
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    // The analytics question is asked only once; the flag is set before the window shows.
    if (om->hasAskedForAnalyticsPermissions())
        return;
    om->setHasAskedForAnalyticsPermissions(true);
    // A hidden start (login item) shows the question alone.
    if (!_mainWindow->isVisible())
        _mainWindow->close();
    showAnalyticsPermissionDialog();
}

void MainWindowController::showAnalyticsPermissionDialog()
{
    _analyticsPermissionWindow->show();
    _analyticsPermissionWindow->raise();
    _analyticsPermissionWindow->activateWindow();
}

void MainWindowController::showConnectHelpDialog()
{
    // Fills in the login and host name before showing the window; the flag stops updateUI from
    // showing it again.
    _connectHelpUi->connectHelpWindowUsernameLabel->setText(_mainUi->loginField->text());
    _connectHelpUi->connectHelpWindowComputerNameLabel->setText(
        OptionsManager::sharedOptionsManager()->friendlyHostname());
    _connectHelpWindow->show();
    _connectHelpWindow->raise();
    _connectHelpWindow->activateWindow();
    _helpDialogsHaveBeenShown = true;
}
