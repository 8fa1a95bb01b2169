#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace quorax {

// What the tray's entries do. Each action runs after the menu has closed, on the GUI thread; the two
// queries give the state the menu's texts show. Any of them may be absent.
struct TrayActions
{
    std::function<void()> toggleMode;
    std::function<void()> openSettings;
    std::function<void()> openActivity;
    std::function<void()> toggleDebug;
    std::function<void()> quit;
    std::function<bool()> isDialogMode;
    std::function<bool()> isDebugMode;
    // The resumption of halted desktop automation, offered only while isDesktopHalted() is true.
    std::function<void()> resumeDesktop;
    std::function<bool()> isDesktopHalted;
};

// The icon in the desktop's notification area with the tooltip "Quorax Desktop KI Agent": a double
// click switches the mode, a single click does nothing, and its menu (built afresh each time it
// opens, so its texts show the current modes) switches the mode, opens the settings and the
// window of the agent's activities, switches debug mode and quits. Where the desktop has no notification area
// the icon appears as soon as one starts.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    static constexpr const char* kToolTip = "Quorax Desktop KI Agent";
    // The tooltip while the agent acts on the desktop.
    static constexpr const char* kActingToolTip = "Quorax steuert den Desktop – Strg+Alt+Umschalt+S hält an";

    explicit TrayIcon(TrayActions actions, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Puts the icon into the notification area (now, or once there is one).
    void show();
    // Whether the desktop has a notification area at the moment.
    static bool hostAvailable();

    // The menu's texts for the given state, in order; an empty text is the separator.
    static QStringList menuTexts(bool dialogMode, bool debugMode, bool desktopHalted = false);
    // The program's icon in the sizes of the notification area, 16 to 256 pixels; while the agent acts
    // on the desktop, the same with a red dot.
    static QIcon icon(bool acting = false);

    // Shows (or stops showing) that the agent acts on the desktop: the icon with the red dot and the
    // tooltip kActingToolTip. Takes no focus.
    void setActing(bool acting);
    bool acting() const { return m_acting; }

    // The toolkit's icon; replaced when a notification area appears (iconReplaced()).
    QSystemTrayIcon* systemTrayIcon() const { return m_tray.get(); }
    QMenu* menu() const { return m_menu.get(); }

    // How often the presence of a notification area is looked at while there is none: every second
    // for the first minute (a session's panel starts at about the time the program does), then every
    // 15 s; and while there is one (a panel started anew takes a new icon), every 30 s. A look costs a
    // wake-up of the program.
    static constexpr int kWatchAbsentMs = 1000;
    static constexpr int kWatchAbsentLaterMs = 15000;
    static constexpr int kWatchEagerMs = 60000;
    static constexpr int kWatchPresentMs = 30000;

signals:
    void iconReplaced();

private:
    void createIcon();
    void rebuildMenu();
    void run(const std::function<void()>& action);
    void watchHost();
    int watchInterval() const;

    TrayActions m_actions;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    // The toolkit puts the icon in place only if the area exists when it is shown: a host that
    // starts (or restarts) later is noticed here and the icon shown again.
    QTimer m_hostWatch;
    QElapsedTimer m_shownAt;
    bool m_hostPresent = false;
    bool m_acting = false;
};

} // namespace quorax
