#include "app/window_manager.h"

#include "app/chat_window.h"
#include "config/shared_config.h"
#include "core/log.h"
#include "platform/window_activation.h"
#include "ui/avatar_widget.h"
#include "ui/avatar_window.h"
#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/settings_window.h"
#include "ui/tray_icon.h"
#include "ui/whisper_download_dialog.h"

#include <QApplication>
#include <QTimer>

namespace quorax {

WindowManager::WindowManager(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg,
                             std::function<void()> closedLast)
    : m_uiApp(uiApp), m_cfg(std::move(cfg)), m_closedLast(std::move(closedLast))
{}

WindowManager::~WindowManager()
{
    m_closing = true;
    delete m_settingsWin.data();
    delete m_chatWin;
    delete m_chat;
    delete m_avatarWin;
    delete m_avatar;
    // The tray icon is a child of this object.
}

SettingsWindow* WindowManager::settingsWindow() const
{
    return m_settingsWin;
}

void WindowManager::createViews(const std::filesystem::path& historyFile)
{
    m_avatar = new AvatarWidget;
    m_chat = new ChatWidget(historyFile);
    m_chat->SetInputEnabled(false);
}

void WindowManager::createTray(TrayActions actions)
{
    m_tray = new TrayIcon(std::move(actions), this);
    m_tray->show();
}

void WindowManager::openChatWindow()
{
    if (m_chatWin) {
        m_chatWin->show();
        m_chatWin->raise();
        m_chatWin->activateWindow();
        return;
    }
    const Config cfg = m_cfg->get();
    m_chat->Layout(cfg);
    m_chatWin = new ChatWindow(m_chat, [this](QPoint pos, bool found, QSize size) {
        m_cfg->update([&](Config& c) {
            if (found) {
                c.WindowX = pos.x();
                c.WindowY = pos.y();
            }
            c.WindowW = size.width();
            c.WindowH = size.height();
        });
        if (Error err = m_cfg->save())
            logf("[config] Speichern fehlgeschlagen: %s", err.text().c_str());
        windowClosed();
    });
    m_chatWin->resize(static_cast<int>(cfg.WindowW), static_cast<int>(cfg.WindowH));
    m_chatWin->show();
    m_chatWin->SetChatWindowPos(static_cast<int>(cfg.WindowX), static_cast<int>(cfg.WindowY));
    m_chatWin->activateWindow();
    m_chat->input()->setFocus();
    // The window manager activates the window a moment later; the input field keeps the focus.
    QTimer::singleShot(0, m_chat->input(), [input = m_chat->input()] { input->setFocus(); });
    m_chat->SetAvatarVisible(cfg.AvatarVisible);
    // Once the window manager has sized the window, the newest message is in view.
    QTimer::singleShot(kScrollAfterOpen, m_chat, [chat = m_chat] { chat->ScrollToBottomNow(); });
}

void WindowManager::refreshChatWindow()
{
    if (!m_chatWin)
        return;
    const Config cfg = m_cfg->get();
    m_chat->Layout(cfg);
    m_chat->SetAvatarVisible(cfg.AvatarVisible);
}

void WindowManager::hideChatWindow()
{
    if (m_chatWin)
        m_chatWin->hide();
}

void WindowManager::showAvatarWindow()
{
    if (m_avatarWin) {
        m_avatarWin->show();
        return;
    }
    m_avatarWin = new AvatarWindow(m_avatar);
    connect(m_avatarWin, &AvatarWindow::closedByUser, this, [this] { windowClosed(); });
    m_avatarWin->show();
    const Config cfg = m_cfg->get();
    m_avatarWin->SetAvatarPosition(static_cast<int>(cfg.AvatarX), static_cast<int>(cfg.AvatarY));
}

void WindowManager::hideAvatarWindow()
{
    if (m_avatarWin)
        m_avatarWin->hide();
}

void WindowManager::setAvatarMode(AvatarMode mode)
{
    if (m_avatar)
        m_avatar->SetMode(mode);
}

AvatarMode WindowManager::avatarMode() const
{
    return m_avatar ? m_avatar->mode() : AvatarMode::Idle;
}

void WindowManager::bringToForeground()
{
    if (m_chatWin && m_chatWin->isVisible()) {
        if (m_chatWin->isMinimized())
            m_chatWin->showNormal();
        m_chatWin->raise();
        m_chatWin->activateWindow();
        platform::activateWindow(static_cast<std::uintptr_t>(m_chatWin->winId()));
        return;
    }
    // The avatar never takes the focus: it only comes to the top.
    if (m_avatarWin && m_avatarWin->isVisible())
        m_avatarWin->raise();
}

void WindowManager::windowClosed()
{
    if (m_closing || TrayIcon::hostAvailable())
        return;
    if ((m_chatWin && m_chatWin->isVisible()) || (m_avatarWin && m_avatarWin->isVisible()))
        return;
    logf("[tray] Kein Infobereich für das Tray-Symbol vorhanden – das Schließen des letzten Fensters "
         "beendet das Programm");
    m_closedLast();
}

bool WindowManager::showSettings(SettingsContext ctx, std::function<void()> onSaved)
{
    if (m_settingsWin) {
        if (m_settingsWin->isMinimized())
            m_settingsWin->showNormal();
        m_settingsWin->raise();
        m_settingsWin->activateWindow();
        return false;
    }
    auto* win = new SettingsWindow(std::move(ctx), std::move(onSaved));
    m_settingsWin = win;
    win->show();
    win->activateWindow();
    return true;
}

void WindowManager::offerWhisperDownload(TaskRunner& tasks, const std::string& missing)
{
    showWhisperDownloadDialog(m_uiApp, tasks, missing, m_chatWin);
}

void WindowManager::keepPlacement(bool dialogMode)
{
    m_closing = true;
    if (m_avatar)
        m_avatar->Stop();
    if (dialogMode && m_avatarWin) {
        const QPoint pos = m_avatarWin->GetAvatarPosition();
        if (!pos.isNull())
            m_cfg->update([&](Config& c) {
                c.AvatarX = pos.x();
                c.AvatarY = pos.y();
            });
    }
    if (!dialogMode && m_chatWin) {
        const QPoint pos = m_chatWin->outerTopLeft();
        const QSize size = m_chatWin->size();
        m_cfg->update([&](Config& c) {
            c.WindowX = pos.x();
            c.WindowY = pos.y();
            c.WindowW = size.width();
            c.WindowH = size.height();
        });
    }
}

} // namespace quorax
