#pragma once

#include "core/modes.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace quorax {

class SharedConfig;
class TaskRunner;
class ChatWidget;
class ChatWindow;
class AvatarWidget;
class AvatarWindow;
class TrayIcon;
struct TrayActions;
class SettingsWindow;
struct SettingsContext;

// The program's main windows on the GUI thread: the chat (its widget lives from start-up to the end,
// its window opens on demand), the avatar and its see-through window, the tray icon and the settings
// window. Owns them and deletes them in order; remembers their placement in the configuration.
class WindowManager : public QObject
{
public:
    // closedLast runs when the user closed a window and no window of the program is left visible.
    WindowManager(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg, std::function<void()> closedLast);
    ~WindowManager() override;

    // The chat widget, whose history is kept in historyFile (its owner loads it), and the avatar; the
    // tray icon with its actions.
    void createViews(const std::filesystem::path& historyFile);
    void createTray(TrayActions actions);

    ChatWidget* chat() const { return m_chat; }
    ChatWindow* chatWindow() const { return m_chatWin; }
    AvatarWindow* avatarWindow() const { return m_avatarWin; }
    TrayIcon* tray() const { return m_tray; }
    SettingsWindow* settingsWindow() const;

    // How long after the chat window is created it scrolls to the newest message.
    static constexpr std::chrono::milliseconds kScrollAfterOpen{300};

    // Opens the chat window at its saved placement, or brings the open one to the front.
    void openChatWindow();
    // Lays the open chat window out anew for changed settings.
    void refreshChatWindow();
    // Hides the chat window; its placement is not saved here.
    void hideChatWindow();
    void showAvatarWindow();
    void hideAvatarWindow();
    void setAvatarMode(AvatarMode mode);
    AvatarMode avatarMode() const;
    // Brings the visible main window (the chat window, else the avatar window) to the front; does
    // nothing when both are hidden.
    void bringToForeground();
    // Opens the settings window for ctx, or brings the open one to the front; false when it was open.
    bool showSettings(SettingsContext ctx, std::function<void()> onSaved);
    // Offers the recogniser's download in a dialog over the chat window.
    void offerWhisperDownload(TaskRunner& tasks, const std::string& missing);

    // At the end: the avatar stops, and the placement of the mode's window goes into the configuration
    // (not saved here).
    void keepPlacement(bool dialogMode);

private:
    void windowClosed();

    QApplication& m_uiApp;
    std::shared_ptr<SharedConfig> m_cfg;
    std::function<void()> m_closedLast;
    bool m_closing = false;

    ChatWidget* m_chat = nullptr;
    ChatWindow* m_chatWin = nullptr;
    AvatarWidget* m_avatar = nullptr;
    AvatarWindow* m_avatarWin = nullptr;
    TrayIcon* m_tray = nullptr;
    QPointer<SettingsWindow> m_settingsWin;
};

} // namespace quorax
