#include "audio/echo_canceller.h"
#include "desktop/desktop_rules.h"
#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {

using namespace settingsform;

namespace {

QCheckBox* checkBox(const char* name)
{
    auto* box = new QCheckBox;
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

} // namespace

void AutoSendSection::build(QVBoxLayout* rows)
{
    rows->addWidget(sectionHeader(QStringLiteral("Spracheingabe")));
    m_autoSend = checkBox("autoSend");
    rows->addWidget(settingRow(
        QStringLiteral("Automatisch senden"),
        QStringLiteral("Transkribierter Text wird nach der Sprech-Pause direkt gesendet"), m_autoSend));
}

void AutoSendSection::load(const Config& c)
{
    m_autoSend->setChecked(c.AutoSendVoice);
}

void AutoSendSection::store(Config& c) const
{
    c.AutoSendVoice = m_autoSend->isChecked();
}

void WakeWordSection::build(QVBoxLayout* rows)
{
    rows->addWidget(sectionHeader(QStringLiteral("Dialogmodus")));
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    m_wakeWordOn = checkBox("wakeWordOn");
    v->addWidget(settingRow(QStringLiteral("Aktivierungswort verwenden"),
                            QStringLiteral("Mikrofon hört passiv zu bis das Aktivierungswort erkannt wird"),
                            m_wakeWordOn));
    v->addWidget(vSpacer(8));
    if (echoCancellationAvailable()) {
        m_bargeIn = checkBox("bargeIn");
        v->addWidget(settingRow(QStringLiteral("Unterbrechen durch Sprechen"),
                                QStringLiteral("Eine gesprochene Antwort endet, sobald Sie hineinsprechen"),
                                m_bargeIn));
        v->addWidget(vSpacer(8));
    }
    m_wakeWord = new QLineEdit;
    m_wakeWord->setObjectName(QStringLiteral("wakeWord"));
    m_wakeWord->setPlaceholderText(QStringLiteral("z.B. hallo quorax"));
    v->addWidget(labelAbove(QStringLiteral("Aktivierungswort"), m_wakeWord));
    const auto add = [v](const SliderRow& row, const char* name, QSlider*& slider,
                         std::function<void(double)>& load) {
        v->addWidget(vSpacer(8));
        v->addWidget(row.row);
        row.slider->setObjectName(QString::fromLatin1(name));
        slider = row.slider;
        load = row.load;
    };
    add(sliderRow(QStringLiteral("Sprech-Pause"), QStringLiteral("ms"), {}, 300, 3000, 100), "silence",
        m_silence, m_loadSilence);
    add(sliderRow(QStringLiteral("Mindest-Sprechzeit"), QStringLiteral("ms"), {}, 100, 1000, 50), "minSpeech",
        m_minSpeech, m_loadMinSpeech);
    add(sliderRow(QStringLiteral("Mikrofon-Schwellwert (VAD)"), QString(), {}, 0, 500, 10), "vad", m_vad,
        m_loadVad);
    QObject::connect(m_wakeWordOn, &QCheckBox::toggled, w, [this](bool on) { enableDetails(on); });
    rows->addWidget(w);
}

void WakeWordSection::enableDetails(bool on)
{
    for (QWidget* c : std::initializer_list<QWidget*>{m_wakeWord, m_silence, m_minSpeech, m_vad})
        c->setEnabled(on);
}

void WakeWordSection::load(const Config& c)
{
    m_wakeWordOn->setChecked(c.WakeWordEnabled);
    if (m_bargeIn)
        m_bargeIn->setChecked(c.BargeIn);
    m_wakeWord->setText(toQString(c.WakeWord));
    m_loadSilence(static_cast<double>(c.SilenceMs));
    m_loadMinSpeech(static_cast<double>(c.MinSpeechMs));
    m_loadVad(static_cast<double>(c.VADThreshold));
    enableDetails(c.WakeWordEnabled);
}

void WakeWordSection::store(Config& c) const
{
    c.WakeWordEnabled = m_wakeWordOn->isChecked();
    if (m_bargeIn)
        c.BargeIn = m_bargeIn->isChecked();
    c.WakeWord = m_wakeWord->text().toStdString();
    c.SilenceMs = m_silence->value();
    c.MinSpeechMs = m_minSpeech->value();
    c.VADThreshold = m_vad->value();
}

void TextModeSection::build(QVBoxLayout* rows)
{
    rows->addWidget(sectionHeader(QStringLiteral("Textmodus")));
    m_ttsInText = checkBox("ttsInText");
    rows->addWidget(settingRow(QStringLiteral("Sprachausgabe"),
                               QStringLiteral("LLM-Antworten im Chat-Fenster vorlesen"), m_ttsInText));
    rows->addWidget(vSpacer(8));
    m_avatarVisible = checkBox("avatarVisible");
    rows->addWidget(settingRow(QStringLiteral("Avatar anzeigen"),
                               QStringLiteral("Korlith Avatar im Chat-Fenster einblenden"), m_avatarVisible));
}

void TextModeSection::load(const Config& c)
{
    m_ttsInText->setChecked(c.TTSInTextMode);
    m_avatarVisible->setChecked(c.AvatarVisible);
}

void TextModeSection::store(Config& c) const
{
    c.TTSInTextMode = m_ttsInText->isChecked();
    c.AvatarVisible = m_avatarVisible->isChecked();
}

void TextModeSection::applySaved()
{
    if (ctx().setAvatarVisible)
        ctx().setAvatarVisible(m_avatarVisible->isChecked());
}

void DisplaySection::build(QVBoxLayout* rows)
{
    rows->addWidget(sectionHeader(QStringLiteral("Anzeige")));
    m_dialogMode = checkBox("dialogMode");
    rows->addWidget(settingRow(QStringLiteral("Dialog-Modus"),
                               QStringLiteral("Avatar-Fenster mit Sprachdialog statt Chat-Fenster"),
                               m_dialogMode));
    rows->addWidget(vSpacer(8));
    m_debugMode = checkBox("debugMode");
    rows->addWidget(settingRow(QStringLiteral("Debug-Modus"),
                               QStringLiteral("Nachrichten als Volltext, fett/weiß — zeigt alle LLM-Details"),
                               m_debugMode));
}

void DisplaySection::load(const Config& c)
{
    m_dialogMode->setChecked(c.DialogMode);
    m_debugAtLoad = c.DebugMode;
    m_debugMode->setChecked(ctx().debugMode ? ctx().debugMode() : c.DebugMode);
}

void DisplaySection::applySaved()
{
    const bool debugNow = ctx().debugMode ? ctx().debugMode() : m_debugAtLoad;
    if (m_debugMode->isChecked() != debugNow && ctx().toggleDebug)
        ctx().toggleDebug();
    const bool dialog = m_dialogMode->isChecked();
    if (dialog != ctx().cfg->read([](const Config& c) { return c.DialogMode; }) && ctx().switchMode)
        ctx().switchMode(dialog);
}

void DesktopRulesSection::build(QVBoxLayout* rows)
{
    struct Row
    {
        RuleKind kind;
        const char* hint;
    };
    static constexpr Row kRows[] = {
        {RuleKind::Screen, "Bildschirmfotos, Ausschnitte und Bedienelemente lesen"},
        {RuleKind::Input, "Klicken, Tippen, Tasten drücken"},
        {RuleKind::ClipboardRead, "Den Inhalt der Zwischenablage lesen"},
        {RuleKind::ClipboardWrite, "Text in die Zwischenablage legen"},
        {RuleKind::Open, "Programme starten, Adressen im Browser öffnen"},
        {RuleKind::Shell, "Befehle in der Kommandozeile ausführen"},
        {RuleKind::Windows, "Fenster auflisten, holen, verschieben und schließen"},
    };
    rows->addWidget(sectionHeader(QStringLiteral("Desktop-Steuerung")));
    auto* w = new QWidget;
    auto* v = tight(w, 8);
    v->addWidget(
        dimmed(QStringLiteral("Was der Agent auf diesem Rechner tun darf. Bei „Nachfragen“ erscheint vor "
                              "jedem Befehl dieser Art ein Fenster zum Erlauben oder Ablehnen.")));
    for (const Row& row : kRows) {
        const QString name = QString::fromUtf8(ruleKindName(row.kind).data(),
                                               static_cast<qsizetype>(ruleKindName(row.kind).size()));
        auto* list = new QComboBox;
        list->setObjectName(QStringLiteral("rule_") +
                            QString::fromLatin1(ruleKindKey(row.kind).data(),
                                                static_cast<qsizetype>(ruleKindKey(row.kind).size())));
        list->setAccessibleName(name);
        // In the order of DesktopRule.
        list->addItems(
            {QStringLiteral("Erlauben"), QStringLiteral("Nachfragen"), QStringLiteral("Verbieten")});
        m_rules[static_cast<std::size_t>(row.kind)] = list;
        v->addWidget(settingRow(name, QString::fromUtf8(row.hint), list));
    }
    rows->addWidget(w);
}

void DesktopRulesSection::load(const Config& c)
{
    for (RuleKind kind : kAllRuleKinds)
        m_rules[static_cast<std::size_t>(kind)]->setCurrentIndex(static_cast<int>(c.Rules[kind]));
}

void DesktopRulesSection::store(Config& c) const
{
    for (RuleKind kind : kAllRuleKinds)
        c.Rules[kind] = static_cast<DesktopRule>(
            std::clamp(m_rules[static_cast<std::size_t>(kind)]->currentIndex(), 0, 2));
}

void InfoCardSection::build(QVBoxLayout* rows)
{
    auto* w = new QWidget;
    auto* v = tight(w, 4);
    auto* top = new QHBoxLayout;
    auto* link = new QLabel(QStringLiteral("<a href=\"https://quorax.example\">quorax.example</a>"));
    link->setObjectName(QStringLiteral("makerLink"));
    link->setOpenExternalLinks(true);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    top->addWidget(link, 1, Qt::AlignLeft);
    auto* version = mutedLabel(QStringLiteral("v") + QStringLiteral(QUORAX_APP_VERSION), themeSize("text"));
    version->setObjectName(QStringLiteral("version"));
    top->addWidget(version, 0, Qt::AlignRight);
    v->addLayout(top);
    v->addWidget(dimmed(QStringLiteral("Verbindet sich über verschlüsselte WebSocket-Verbindung\nmit dem "
                                       "Quorax-Backend. Mikrofon wird lokal verarbeitet.")));
    v->addStretch(1);
    rows->addWidget(w);
}

} // namespace quorax
