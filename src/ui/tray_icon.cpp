#include "ui/tray_icon.h"

#include "ui/theme.h"

#include "core/log.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <vector>

namespace quorax {

TrayIcon::TrayIcon(TrayActions actions, QObject* parent)
    : QObject(parent), m_actions(std::move(actions)), m_menu(std::make_unique<QMenu>())
{
    connect(m_menu.get(), &QMenu::aboutToShow, this, &TrayIcon::rebuildMenu);
    rebuildMenu();
    createIcon();
    m_hostWatch.setSingleShot(true);
    connect(&m_hostWatch, &QTimer::timeout, this, &TrayIcon::watchHost);
}

TrayIcon::~TrayIcon()
{
    m_tray->hide();
}

void TrayIcon::createIcon()
{
    m_tray = std::make_unique<QSystemTrayIcon>(icon(m_acting));
    m_tray->setToolTip(QString::fromUtf8(m_acting ? kActingToolTip : kToolTip));
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick)
            run(m_actions.toggleMode);
    });
}

void TrayIcon::show()
{
    m_tray->show();
    m_hostPresent = hostAvailable();
    if (!m_hostPresent)
        logf("[tray] Kein Infobereich für das Tray-Symbol – es erscheint, sobald einer da ist");
    m_shownAt.start();
    m_hostWatch.start(watchInterval());
}

int TrayIcon::watchInterval() const
{
    if (m_hostPresent)
        return kWatchPresentMs;
    return m_shownAt.isValid() && m_shownAt.elapsed() < kWatchEagerMs ? kWatchAbsentMs : kWatchAbsentLaterMs;
}

void TrayIcon::watchHost()
{
    const bool present = hostAvailable();
    if (present == m_hostPresent) {
        m_hostWatch.start(watchInterval());
        return;
    }
    m_hostPresent = present;
    // A fresh icon: showing the old one again does not bring it into a host that came later.
    if (present) {
        m_tray.reset();
        createIcon();
        m_tray->show();
        logf("[tray] Infobereich gefunden – Tray-Symbol angezeigt");
        emit iconReplaced();
    }
    m_hostWatch.start(watchInterval());
}

bool TrayIcon::hostAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QStringList TrayIcon::menuTexts(bool dialogMode, bool debugMode, bool desktopHalted)
{
    QStringList texts = {dialogMode ? QStringLiteral("Dialog  ->  zu Textmodus wechseln")
                                    : QStringLiteral("Text  ->  zu Dialogmodus wechseln"),
                         QStringLiteral("⚙  Einstellungen"),
                         debugMode ? QStringLiteral("🔍 Debug Modus deaktivieren")
                                   : QStringLiteral("🔍 Debug Modus aktivieren"),
                         QStringLiteral("📋  Aktivitäten")};
    if (desktopHalted)
        texts << QStringLiteral("▶  Desktop-Steuerung fortsetzen");
    texts << QString() << QStringLiteral("✕  Beenden");
    return texts;
}

QIcon TrayIcon::icon(bool acting)
{
    initResources();
    const QPixmap full(QStringLiteral(":/quorax_icon.png"));
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 40, 48, 64, 256}) {
        QPixmap pixmap = full.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (acting) {
            // A red dot with a white rim in the lower right corner, large enough to see at 16 pixels.
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            const qreal d = pixmap.width() * 0.5;
            const QRectF dot(pixmap.width() - d, pixmap.height() - d, d, d);
            painter.setPen(QPen(Qt::white, std::max<qreal>(1.0, d / 8)));
            painter.setBrush(QColor(0xE0, 0x20, 0x20));
            painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayIcon::setActing(bool acting)
{
    if (acting == m_acting)
        return;
    m_acting = acting;
    m_tray->setIcon(icon(acting));
    m_tray->setToolTip(QString::fromUtf8(acting ? kActingToolTip : kToolTip));
}

void TrayIcon::rebuildMenu()
{
    // Without a query the first entry offers the switch to text mode.
    const bool dialog = m_actions.isDialogMode ? m_actions.isDialogMode() : true;
    const bool debug = m_actions.isDebugMode ? m_actions.isDebugMode() : false;
    const bool halted = m_actions.isDesktopHalted && m_actions.isDesktopHalted();
    const QStringList texts = menuTexts(dialog, debug, halted);
    std::vector<const std::function<void()>*> actions = {&m_actions.toggleMode, &m_actions.openSettings,
                                                         &m_actions.toggleDebug, &m_actions.openActivity};
    if (halted)
        actions.push_back(&m_actions.resumeDesktop);
    actions.push_back(nullptr);
    actions.push_back(&m_actions.quit);
    m_menu->clear();
    for (int i = 0; i < texts.size(); ++i) {
        if (!actions[i]) {
            m_menu->addSeparator();
            continue;
        }
        const std::function<void()>& action = *actions[i];
        connect(m_menu->addAction(texts[i]), &QAction::triggered, this, [this, &action] { run(action); });
    }
}

// Queued: the menu (or the click) is done before the action runs, however long it takes.
void TrayIcon::run(const std::function<void()>& action)
{
    if (!action)
        return;
    QMetaObject::invokeMethod(
        this, [action] { action(); }, Qt::QueuedConnection);
}

} // namespace quorax
