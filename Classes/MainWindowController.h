#pragma once

#include "CommandExecutor.h"
#include "ConnectionManager.h"
#include "OptionsManager.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QAbstractButton;
class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace Ui {
class MainWindow;
class SettingsWindow;
class AnalyticsPermissionWindow;
class ConnectHelpWindow;
}

// The agent's whole user interface: the main window with the account fields,
// the connect button, the status line and the warning area; the settings
// window; the tray item with its menu; the help and permission windows and the
// alert panels. It holds no connection state of its own: every redraw reads
// the connection controller and the settings, and every user action calls one
// controller or settings operation.
//
// Main thread only (connectionStateChanged may come from any thread and only
// schedules a redraw). Alert panels are modal and return the pressed button;
// the upgrade notice is window-modal and does not block.
class MainWindowController : public QObject, public ConnectionManagerDelegate, public CommandExecutorDelegate {
    Q_OBJECT

public:
    // The three renderings of the connection state.
    enum class Mode { Idle, Busy, Connected };

    explicit MainWindowController(QObject* parent = nullptr);
    ~MainWindowController() override;

    // --- start-up -------------------------------------------------------------------
    // The start-up's ten steps. False when the program runs from the installer's
    // volume: the refusal panel was shown and the caller must quit.
    bool awakeFromNib();
    // Where the installer's removable volume is mounted for this user; a program
    // under one of these must not run from there.
    static QStringList installerVolumePrefixes();
    static bool isOnInstallerVolume(const QString& bundlePath);
    // The window and the tray item, once.
    void setUpWindow();

    // --- rendering -------------------------------------------------------------------
    void updateUI();
    void setControlsEnabled(bool enabled);
    // The Connection method menu, its label and the Advanced Settings link.
    void setConnectionMethodEnabled(bool enabled);
    void showWarning(const QString& warning);
    void hideWarning();
    void showSettingsWarning(bool show);
    QString getReconnectCountdownText() const;
    static QString screenSharingString();
    Mode lastMode() const { return _lastMode; }

    // --- ConnectionManagerDelegate -------------------------------------------------------
    void connectionStateChanged() override;
    void localServicesNotReady() override;

    // --- CommandExecutorDelegate: the window says what root work runs -----------------------------
    void rootWorkChanged() override;
    // The warning while a password dialog (polkit's or pkexec's) is open.
    static QString administratorPasswordWaitText();
    // The attempt's Screen Sharing work (its start or restart) is under way:
    // the window is busy with it, and Cancel ends it.
    bool isScreenSharingWorkUnderWay() const { return _screenSharingWork != nullptr; }
    // A quit is under way: what a panel that it closed returns is no answer of the user's.
    void applicationWillQuit() { _quitting = true; }

    // --- actions ---------------------------------------------------------------------------
    void clickConnectButton(QObject* sender);
    void clickMenuConnect(QObject* sender);
    void clickMenuShowWindow(QObject* sender);
    void clickMenuQuit(QObject* sender);
    void clickSettingsButton();
    void clickSaveLogButton();
    void clickCleanSettingsButton();
    void clickWhyGmailButton();
    void clickAdvancedSettingsHelp(int tag);
    void clickRememberCheckbox();
    void clickAutoStartScreenSharingCheckbox();
    void clickEncryptionButton();
    void clickUpdateCheckbox();
    void clickTrackAnalyticsCheckbox();
    void clickAutoManageVNCPasswordCheckbox();
    void clickAutoManageScreenSharingCheckbox();
    void clickServiceCheckbox();
    void clickGoogleConnectionDropdown();
    void clickTrackAnalyticsHelp();
    void clickTrackAnalyticsDialogYes();
    void clickTrackAnalyticsDialogNo();
    void clickTrackAnalyticsDialogTellMeMore();
    void clickConnectHelpDialogOk();
    void controlTextDidEndEditing(QLineEdit* field);
    void controlTextDidChange(QLineEdit* field);
    // Return in the user name or password field: the login completion, then Connect.
    void returnPressedInAccountField(QLineEdit* field);
    // The warning of an idle window whose stored password could not be read.
    static QString storedPasswordUnreadableWarning();

    // --- settings rendering and dialogs ---------------------------------------------------------
    void updateUIFromSavedSettings();
    void updateAutoManageScreenSharingCheckbox();
    void updateServiceCheckboxState();
    // The Launch on Reboot panel's message for a change that could not be made.
    static QString launchOnRebootFailureText(const OptionsManager::LaunchOnRebootFailure& failure);
    // The least width of an alert panel that keeps `title` whole in a window
    // manager's title bar.
    static int alertMinimumWidth(const QString& title);
    void showIntroDialog();
    void showJingle0619Notice();
    void windowDidAppear();
    void showAnalyticsPermissionDialog();
    void showConnectHelpDialog();

    // The account help page's and the analytics page's addresses (build settings).
    static QString supportPageURL();
    static QString analyticsInfoURL();
    static QString defaultMailDomain();

    // --- the widgets, for the start-up and for tests -----------------------------------------------
    QWidget* mainWindow() const { return _mainWindow.get(); }
    QWidget* settingsWindow() const { return _settingsWindow.get(); }
    QWidget* analyticsPermissionWindow() const { return _analyticsPermissionWindow.get(); }
    QWidget* connectHelpWindow() const { return _connectHelpWindow.get(); }
    Ui::MainWindow& mainUi() const { return *_mainUi; }
    Ui::SettingsWindow& settingsUi() const { return *_settingsUi; }
    Ui::ConnectHelpWindow& connectHelpUi() const { return *_connectHelpUi; }
    QSystemTrayIcon* statusItem() const { return _statusItem; }
    QMenu* statusMenu() const { return _statusMenu.get(); }
    QAction* menuConnectItem() const { return _menuConnectItem; }
    // The name of the tray image now shown ("status-normal", "status-red", "status-blank").
    QString statusItemImageName() const { return _statusItemImageName; }
    // The name of the dot now shown ("DotGreen", "DotYellow").
    QString statusDotImageName() const { return _statusDotImageName; }
    bool helpDialogsHaveBeenShown() const { return _helpDialogsHaveBeenShown; }
    bool isSpinnerRunning() const;

    // The engine's login state, error code and login target as the rendering
    // reads them. The engine never enters some states the rendering must handle
    // (signing out, values outside 0 to 4) and passes others too quickly to
    // catch (a sign-in asked for and not begun); their tests replace the
    // reader. An empty reader restores the engine's own.
    struct EngineState {
        int loginState = 0;
        int error = 0;
        int loginTarget = 0;
    };
    using EngineStateReader = std::function<EngineState()>;
    void setEngineStateReaderForTesting(EngineStateReader reader) { _engineStateReader = std::move(reader); }

    // Whether the user can bring the window back from the tray; without a tray
    // host, closing the window minimises it instead.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The window's own Quit link shows while no tray host is there to offer the
    // tray's Quit; checked when the window shows and every few seconds while it does.
    void followSystemTray();

signals:
    // The tray's Quit and the window's own quit ask the application to end.
    void terminateRequested();

private:
    // A modal alert: title, message, buttons (the first is the default); the
    // index of the pressed button, or -1 when the panel was closed otherwise.
    int runAlert(const QString& title, const QString& message, const QStringList& buttons,
                 bool warningIcon = false);
    // Makes the box at least as wide as its title needs (alertMinimumWidth).
    static void keepTitleWhole(QMessageBox& box);
    void copyAccountFieldsToSettings();
    // The Screen Sharing prompt; true when the user chose "Manage ... for me".
    // heldBy: why no server started here could listen (another user's program
    // holds the port): the panel then says so in place of the question, with
    // "Okay" alone.
    bool askToManageScreenSharing(const QString& heldBy);
    // Gives the managed server its password, starts it and counts down to the
    // next attempt; when administrator rights were refused, ends the attempt.
    // The root runs go on without the window waiting; Cancel ends the work.
    void startManagedServer();
    // Restarts the managed server (which turns password access on) and counts down to the next attempt.
    void restartManagedServer();
    // The context of the attempt's Screen Sharing work, new for each; ending
    // it (Cancel, a new piece of work) means nobody hears of the old one.
    QObject* beginScreenSharingWork();
    void endScreenSharingWork();
    // Launch on Reboot on or off, with the panel when it cannot be changed.
    void changeLaunchOnReboot(bool enable);
    void cleanAllSettings();
    // The Launch on Reboot box from the login item and the agent, without a panel.
    Qt::CheckState renderServiceCheckbox();
    void connectActions();
    // Ctrl+Q in every window, and the Quit link.
    void setUpQuit();
    // The input controls and, apart from them, the Connection method menu with
    // its label and link; each changes only when its state does.
    void applyEnabledStates(bool enabled, bool connectionMethod);
    static QIcon trayIcon(const QString& name);
    void setStatusItemImage(const QString& name);
    void setDotImage(const QString& name);
    QWidget* alertParent() const;

    std::unique_ptr<Ui::MainWindow> _mainUi;
    std::unique_ptr<Ui::SettingsWindow> _settingsUi;
    std::unique_ptr<Ui::AnalyticsPermissionWindow> _analyticsUi;
    std::unique_ptr<Ui::ConnectHelpWindow> _connectHelpUi;
    std::unique_ptr<QWidget> _mainWindow;
    std::unique_ptr<QWidget> _settingsWindow;
    std::unique_ptr<QWidget> _analyticsPermissionWindow;
    std::unique_ptr<QWidget> _connectHelpWindow;
    std::unique_ptr<QMenu> _statusMenu;

    QPixmap _dotConnectedImage;
    QPixmap _dotNotConnectedImage;
    QPixmap _dotErrorImage;
    QPixmap _warningImage;
    QIcon _statusItemConnected;
    QIcon _statusItemError;
    QIcon _statusItemNotConnected;

    QSystemTrayIcon* _statusItem = nullptr;
    QAction* _menuConnectItem = nullptr;
    QAction* _quitAction = nullptr;
    QTimer* _trayWatch = nullptr;
    std::optional<bool> _systemTrayAvailable;  // as last looked at
    QPointer<QMessageBox> _upgradeNotice;
    OptionsManager* _om = nullptr;
    bool _helpDialogsHaveBeenShown = false;
    bool _setUpDone = false;
    bool _quitting = false;
    Mode _lastMode = Mode::Idle;
    QString _statusItemImageName;
    QString _statusDotImageName;
    EngineStateReader _engineStateReader;
    // Why the last attempt ended without starting Screen Sharing (administrator
    // rights refused), shown while the window is idle, until the user acts.
    QString _screenSharingRefusal;
    // Why the last start of Screen Sharing failed, shown while it is retried.
    QString _screenSharingStartFailure;
    std::unique_ptr<QObject> _screenSharingWork;
};
