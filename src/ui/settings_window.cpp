#include "ui/settings_window.h"

#include "audio/audio.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/task_runner.h"
#include "desktop/desktop_rules.h"
#include "net/http_api.h"
#include "net/ws_messages.h"
#include "platform/programs.h"
#include "stt/stt_download.h"
#include "stt/stt_local.h"
#include "stt/whisper_files.h"
#include "tts/tts.h"
#include "ui/chat_buttons.h"
#include "ui/gradient_panel.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace quorax {
namespace {

// Text of low importance: dimmed, wrapping.
QLabel* dimmed(const QString& text)
{
    return mutedWrappingLabel(text, themeSize("text"));
}

void setImportance(QLabel* l, Rgba colour)
{
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, toQColor(colour));
    l->setPalette(p);
}

QVBoxLayout* tight(QWidget* w, int gap)
{
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(gap);
    return v;
}

QWidget* vSpacer(int height)
{
    return gap(1, height);
}

QWidget* separator()
{
    return new LineWidget(colorPanelLine);
}

QWidget* sectionHeader(const QString& title)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* t = new QLabel(title);
    QFont f = t->font();
    f.setBold(true);
    f.setPixelSize(20);
    t->setFont(f);
    v->addWidget(t);
    v->addWidget(separator());
    return w;
}

QWidget* labelAbove(const QString& label, QWidget* control)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    v->addWidget(new QLabel(label));
    v->addWidget(control);
    return w;
}

QWidget* settingRow(const QString& label, const QString& hint, QWidget* control)
{
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QWidget;
    auto* v = tight(texts, 2);
    v->addWidget(new QLabel(label));
    if (!hint.isEmpty())
        v->addWidget(dimmed(hint));
    h->addWidget(texts, 1);
    h->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    return w;
}

QWidget* audioFieldRow(const QString& label, QComboBox* list, QPushButton* button, QLabel* result)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* title = new QLabel(label);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    v->addWidget(title);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(list, 1);
    row->addWidget(button);
    result->setMinimumWidth(56);
    row->addWidget(result);
    v->addLayout(row);
    return w;
}

// A label and its value text above a slider; every change rewrites the value text ("%.0f %s"), then
// calls changed.
QWidget* sliderRow(const QString& label, const QString& unit, const std::function<void(double)>& changed,
                   int min, int max, int step, double start, QSlider** sliderOut)
{
    auto* w = new QWidget;
    auto* v = tight(w, 2);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(new QLabel(label), 1);
    auto* value = mutedLabel(QString(), themeSize("text"));
    top->addWidget(value);
    v->addLayout(top);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(min, max);
    slider->setSingleStep(step);
    slider->setPageStep(step);
    const auto show = [value, unit](int x) { value->setText(QStringLiteral("%1 %2").arg(x).arg(unit)); };
    // Snapped to the step, as the slider only offers those values.
    QObject::connect(slider, &QSlider::valueChanged, slider, [slider, min, step, show, changed](int x) {
        const int snapped = min + ((x - min + step / 2) / step) * step;
        if (snapped != x) {
            slider->setValue(snapped);
            return;
        }
        show(x);
        if (changed)
            changed(x);
    });
    {
        const QSignalBlocker block(slider);
        slider->setValue(static_cast<int>(std::lround(start)));
    }
    show(slider->value());
    v->addWidget(slider);
    *sliderOut = slider;
    return w;
}

// A selection list that takes the width it is given: long entries (voice names) must not widen the
// whole form.
QComboBox* selectionList()
{
    auto* list = new QComboBox;
    list->setPlaceholderText(QStringLiteral("(Select one)"));
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    list->setMinimumContentsLength(8);
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return list;
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget())
            old->deleteLater();
        delete item;
    }
}

// Sets a label's text from any thread, if the label still exists then.
void showLater(const QPointer<QLabel>& label, const QString& text)
{
    if (label)
        postToThreadOf(label, [label, text] {
            if (label)
                label->setText(text);
        });
}

QPushButton* button(const QString& text, Importance importance)
{
    auto* b = new QPushButton(text);
    applyImportance(b, importance);
    return b;
}

} // namespace

QStringList SettingsWindow::colourNames()
{
    return {QStringLiteral("Dunkel-Lila (Standard)"),
            QStringLiteral("Tief-Blau"),
            QStringLiteral("Fast Schwarz"),
            QStringLiteral("Dunkel-Grün"),
            QStringLiteral("Dunkel-Rot"),
            QStringLiteral("Dunkel-Gold")};
}

SettingsWindow::SettingsWindow(SettingsContext ctx, std::function<void()> onSaved, QWidget* parent)
    : QWidget(parent), m_ctx(std::move(ctx)), m_onSaved(std::move(onSaved)), m_start(m_ctx.cfg->get())
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(30, 30, 53));
    setPalette(pal);

    m_bgType = m_start.BackgroundType == "color" || m_start.BackgroundType == "photo" ? m_start.BackgroundType
                                                                                      : "gradient";
    m_colourIndex = static_cast<int>(m_start.BackgroundColor);
    m_imagePath = m_start.BackgroundImagePath.empty() ? "res://bg_quorax" : m_start.BackgroundImagePath;
    m_brightness = m_start.BackgroundAlpha == 0 ? 0.5 : m_start.BackgroundAlpha;

    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(16, 12, 16, 12);
    rows->addWidget(buildConnection());
    rows->addWidget(separator());
    rows->addWidget(buildAudio());
    rows->addWidget(separator());
    rows->addWidget(buildBackground());
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Spracheingabe")));
    m_autoSend = new QCheckBox;
    m_autoSend->setObjectName(QStringLiteral("autoSend"));
    m_autoSend->setChecked(m_start.AutoSendVoice);
    rows->addWidget(settingRow(
        QStringLiteral("Automatisch senden"),
        QStringLiteral("Transkribierter Text wird nach der Sprech-Pause direkt gesendet"), m_autoSend));
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Spracherkennung (Whisper)")));
    rows->addWidget(buildWhisper());
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Dialogmodus")));
    rows->addWidget(buildVoiceInput());
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Textmodus")));
    m_ttsInText = new QCheckBox;
    m_ttsInText->setObjectName(QStringLiteral("ttsInText"));
    m_ttsInText->setChecked(m_start.TTSInTextMode);
    rows->addWidget(settingRow(QStringLiteral("Sprachausgabe"),
                               QStringLiteral("LLM-Antworten im Chat-Fenster vorlesen"), m_ttsInText));
    rows->addWidget(vSpacer(8));
    m_avatarVisible = new QCheckBox;
    m_avatarVisible->setObjectName(QStringLiteral("avatarVisible"));
    m_avatarVisible->setChecked(m_start.AvatarVisible);
    rows->addWidget(settingRow(QStringLiteral("Avatar anzeigen"),
                               QStringLiteral("Korlith Avatar im Chat-Fenster einblenden"), m_avatarVisible));
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Anzeige")));
    m_dialogMode = new QCheckBox;
    m_dialogMode->setObjectName(QStringLiteral("dialogMode"));
    m_dialogMode->setChecked(m_start.DialogMode);
    rows->addWidget(settingRow(QStringLiteral("Dialog-Modus"),
                               QStringLiteral("Avatar-Fenster mit Sprachdialog statt Chat-Fenster"),
                               m_dialogMode));
    rows->addWidget(vSpacer(8));
    m_debugMode = new QCheckBox;
    m_debugMode->setObjectName(QStringLiteral("debugMode"));
    m_debugMode->setChecked(m_ctx.debugMode ? m_ctx.debugMode() : m_start.DebugMode);
    rows->addWidget(settingRow(QStringLiteral("Debug-Modus"),
                               QStringLiteral("Nachrichten als Volltext, fett/weiß — zeigt alle LLM-Details"),
                               m_debugMode));
    rows->addWidget(separator());
    rows->addWidget(sectionHeader(QStringLiteral("Desktop-Steuerung")));
    rows->addWidget(buildDesktopRules());
    rows->addWidget(separator());
    rows->addWidget(buildInfoCard());

    auto* scroll = m_scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);

    auto* saveButton = button(QStringLiteral("Speichern"), Importance::High);
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setDefault(true);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    auto* bottom = new QWidget;
    auto* bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(12, 8, 12, 10);
    m_saveResult = new QLabel;
    m_saveResult->setObjectName(QStringLiteral("saveResult"));
    m_saveResult->setWordWrap(true);
    m_saveResult->setTextFormat(Qt::PlainText);
    setImportance(m_saveResult, colorOffline);
    m_saveResult->hide();
    bottomLayout->addWidget(m_saveResult);
    bottomLayout->addWidget(saveButton);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(scroll, 1);
    outer->addWidget(bottom);
    // Never narrower than the form: the horizontal scroll bar is off.
    setMinimumWidth(content->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
    guardWheel();
    resize(kWidth, kHeight);
}

void SettingsWindow::guardWheel()
{
    // Without wheel focus: the wheel would give them the focus before the filter sees it.
    const auto guard = [this](QWidget* w) {
        w->setFocusPolicy(Qt::StrongFocus);
        w->installEventFilter(this);
    };
    for (QWidget* w : findChildren<QComboBox*>())
        guard(w);
    for (QWidget* w : findChildren<QSlider*>())
        guard(w);
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel && m_scroll) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && !w->hasFocus()) {
            QCoreApplication::sendEvent(m_scroll->verticalScrollBar(), event);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::runInBackground(std::function<void()> fn)
{
    if (m_ctx.tasks)
        m_ctx.tasks->start([fn = std::move(fn)](DoneSignal&) { fn(); }, "settings");
}

QWidget* SettingsWindow::buildConnection()
{
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    v->addWidget(sectionHeader(QStringLiteral("Verbindung")));
    m_server = new QLineEdit(toQString(urlToHost(m_start.ServerURL)));
    m_server->setObjectName(QStringLiteral("server"));
    m_server->setPlaceholderText(QStringLiteral("IP oder Hostname  z.B.  100.64.0.12"));
    v->addWidget(labelAbove(QStringLiteral("Server-URL"), m_server));
    v->addWidget(vSpacer(2));
    v->addWidget(dimmed(QStringLiteral("Tailscale- oder lokale Adresse des Quorax-Servers")));
    v->addWidget(vSpacer(8));
    m_key = new QLineEdit(toQString(m_start.APIKey));
    m_key->setObjectName(QStringLiteral("key"));
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setPlaceholderText(QStringLiteral("API-Schlüssel"));
    auto* reveal = m_key->addAction(QIcon(), QLineEdit::TrailingPosition);
    reveal->setText(QStringLiteral("👁"));
    reveal->setToolTip(QStringLiteral("Anzeigen"));
    reveal->setCheckable(true);
    connect(reveal, &QAction::toggled, m_key,
            [key = m_key](bool on) { key->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    v->addWidget(labelAbove(QStringLiteral("Agent API-Key"), m_key));
    v->addWidget(vSpacer(2));
    v->addWidget(dimmed(QStringLiteral("Einstellungen → Agent API-Key in der Quorax Web-UI")));
    v->addWidget(vSpacer(4));

    auto* row = new QHBoxLayout;
    auto* test = button(QStringLiteral("Verbindung testen"), Importance::Medium);
    test->setObjectName(QStringLiteral("testConnection"));
    auto* result = new QLabel;
    result->setObjectName(QStringLiteral("connectionResult"));
    result->setWordWrap(true);
    row->addWidget(test);
    row->addWidget(result, 1);
    v->addLayout(row);
    connect(test, &QPushButton::clicked, this, [this, result] {
        result->setText(QStringLiteral("Verbinde…"));
        const std::string url = serverToURL(m_server->text().toStdString());
        QPointer<QLabel> label(result);
        runInBackground([url, label] {
            const Error err = testConnection(url);
            showLater(label,
                      err ? QStringLiteral("✗ ") + toQString(err.text()) : QStringLiteral("✓ Verbunden!"));
        });
    });
    return w;
}

QWidget* SettingsWindow::buildAudio()
{
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    v->addWidget(sectionHeader(QStringLiteral("Audio")));

    const auto deviceList = [this](DeviceKind kind, const std::string& chosenName,
                                   std::vector<std::string>& ids) {
        auto* list = selectionList();
        list->addItem(QStringLiteral("Standard"));
        list->setCurrentIndex(-1);
        ids.clear();
        if (m_ctx.audio) {
            const std::vector<AudioDevice> devices = m_ctx.audio->listDevices(kind);
            if (!devices.empty()) {
                list->clear();
                for (const AudioDevice& d : devices) {
                    list->addItem(toQString(d.Name));
                    ids.push_back(d.ID);
                }
                list->setCurrentIndex(list->findText(toQString(chosenName), Qt::MatchExactly));
            }
        }
        return list;
    };

    m_speakers = deviceList(DeviceKind::Playback, m_start.SpeakerName, m_speakerIDs);
    m_speakers->setObjectName(QStringLiteral("speakers"));
    auto* speakerTest = button(QStringLiteral("🔊 Testen"), Importance::Low);
    auto* speakerResult = new QLabel;
    speakerResult->setObjectName(QStringLiteral("speakerResult"));
    connect(speakerTest, &QPushButton::clicked, this, [this, speakerResult] {
        speakerResult->setText(QStringLiteral("♪"));
        QPointer<QLabel> label(speakerResult);
        TextToSpeech* speech = m_ctx.speech;
        runInBackground([label, speech] {
            if (speech)
                speech->PlayTestTone();
            showLater(label, speech ? QStringLiteral("✓") : QStringLiteral("✗ N/A"));
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Lautsprecher"), m_speakers, speakerTest, speakerResult));
    v->addWidget(vSpacer(8));

    m_mics = deviceList(DeviceKind::Capture, m_start.MicName, m_micIDs);
    m_mics->setObjectName(QStringLiteral("mics"));
    auto* micTest = button(QStringLiteral("🎤 Testen"), Importance::Low);
    micTest->setObjectName(QStringLiteral("micTest"));
    auto* micResult = new QLabel;
    micResult->setObjectName(QStringLiteral("micResult"));
    connect(micTest, &QPushButton::clicked, this, [this, micResult] {
        micResult->setText(QStringLiteral("3s…"));
        QPointer<QLabel> label(micResult);
        std::shared_ptr<AudioManager> audio = m_ctx.audio;
        runInBackground([label, audio] {
            QString text;
            if (!audio) {
                text = QStringLiteral("✗ N/A");
            } else {
                const AudioManager::MicLevel level = audio->TestMicLevel(3);
                if (level.error)
                    text = QStringLiteral("✗ ") + toQString(level.error.text());
                else if (level.received)
                    text = QStringLiteral("✓ %1").arg(std::lround(level.peak));
                else
                    text = QStringLiteral("✗ Kein Signal!");
            }
            showLater(label, text);
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Mikrofon"), m_mics, micTest, micResult));
    v->addWidget(vSpacer(8));

    m_voices = selectionList();
    m_voices->setObjectName(QStringLiteral("voices"));
    m_localVoices = ListTTSVoices();
    fillVoiceList({}, {});
    auto* voiceTest = button(QStringLiteral("🔊 Testen"), Importance::Low);
    auto* voiceResult = new QLabel;
    voiceResult->setObjectName(QStringLiteral("voiceResult"));
    connect(voiceTest, &QPushButton::clicked, this, [this, voiceResult] {
        voiceResult->setText(QStringLiteral("Spreche…"));
        const int at = m_voices->currentIndex();
        const std::string voice = at > 0 && at < static_cast<int>(m_voiceIDs.size())
                                      ? m_voiceIDs[static_cast<std::size_t>(at)]
                                      : "";
        QPointer<QLabel> label(voiceResult);
        TextToSpeech* speech = m_ctx.speech;
        runInBackground([label, voice, speech] {
            if (speech)
                speech->PlayTestVoice(voice);
            showLater(label, speech ? QStringLiteral("✓") : QStringLiteral("✗ N/A"));
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Antwortstimme"), m_voices, voiceTest, voiceResult));

    // The server's voices come later, without holding up the window.
    QPointer<SettingsWindow> self(this);
    const std::string server = m_start.ServerURL, key = m_start.APIKey;
    runInBackground([self, server, key] {
        auto [labels, names] = FetchBackendVoices(server, key);
        if (labels.empty() || !self)
            return;
        postToThreadOf(self, [self, labels = std::move(labels), names = std::move(names)] {
            if (!self)
                return;
            self->fillVoiceList(labels, names);
            emit self->serverVoicesLoaded();
        });
    });
    return w;
}

void SettingsWindow::fillVoiceList(const std::vector<std::string>& serverLabels,
                                   const std::vector<std::string>& serverNames)
{
    const QSignalBlocker block(m_voices);
    m_voices->clear();
    m_voiceIDs.clear();
    m_voices->addItem(QString::fromUtf8(platform::kStandardVoiceLabel.data(),
                                        static_cast<qsizetype>(platform::kStandardVoiceLabel.size())));
    m_voiceIDs.emplace_back();
    for (std::size_t i = 0; i < serverLabels.size() && i < serverNames.size(); ++i) {
        m_voices->addItem(QStringLiteral("☁ ") + toQString(serverLabels[i]));
        m_voiceIDs.push_back(serverNames[i]);
    }
    for (const std::string& local : m_localVoices) {
        m_voices->addItem(QStringLiteral("💻 ") + toQString(local));
        m_voiceIDs.push_back("sapi:" + local);
    }
    preselectVoice();
}

void SettingsWindow::preselectVoice()
{
    if (m_start.TTSVoice.empty()) {
        m_voices->setCurrentIndex(0);
        return;
    }
    const auto it = std::find(m_voiceIDs.begin(), m_voiceIDs.end(), m_start.TTSVoice);
    const int at = it == m_voiceIDs.end() ? -1 : static_cast<int>(it - m_voiceIDs.begin());
    m_voices->setCurrentIndex(at < m_voices->count() ? at : -1);
}

QWidget* SettingsWindow::buildBackground()
{
    auto* w = new QWidget;
    auto* v = tight(w, 6);
    v->addWidget(sectionHeader(QStringLiteral("Hintergrund")));
    auto* choice = new QWidget;
    auto* h = new QHBoxLayout(choice);
    h->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(choice);
    const QStringList options{QStringLiteral("Gradient"), QStringLiteral("Farbe"), QStringLiteral("Foto")};
    const int startAt = m_bgType == "color" ? 1 : m_bgType == "photo" ? 2 : 0;
    for (int i = 0; i < options.size(); ++i) {
        auto* radio = new QRadioButton(options[i]);
        radio->setObjectName(QStringLiteral("background") + options[i]);
        radio->setChecked(i == startAt);
        group->addButton(radio, i);
        h->addWidget(radio);
    }
    h->addStretch(1);
    v->addWidget(choice);
    auto* details = new QWidget;
    m_bgDetails = tight(details, 4);
    v->addWidget(details);
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        m_bgType = id == 2 ? "photo" : id == 1 ? "color" : "gradient";
        rebuildBackgroundDetails();
    });
    rebuildBackgroundDetails();
    return w;
}

void SettingsWindow::rebuildBackgroundDetails()
{
    clearLayout(m_bgDetails);
    if (m_bgType == "color") {
        auto* colours = selectionList();
        colours->setObjectName(QStringLiteral("colours"));
        colours->addItems(colourNames());
        colours->setCurrentIndex(m_colourIndex >= 0 && m_colourIndex <= 5 ? m_colourIndex : -1);
        connect(colours, &QComboBox::currentIndexChanged, this, [this](int i) {
            if (i >= 0)
                m_colourIndex = i;
        });
        m_bgDetails->addWidget(labelAbove(QStringLiteral("Hintergrundfarbe"), colours));
    } else if (m_bgType == "photo") {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* pick = button(QStringLiteral("📂 Foto auswählen"), Importance::Medium);
        auto* standard = button(QStringLiteral("Standard"), Importance::Low);
        standard->setObjectName(QStringLiteral("imageStandard"));
        h->addWidget(pick);
        h->addWidget(standard);
        h->addStretch(1);
        m_bgDetails->addWidget(row);
        m_imageLabel = dimmed(QString());
        m_imageLabel->setObjectName(QStringLiteral("imageLabel"));
        m_imageStandard = standard;
        m_bgDetails->addWidget(m_imageLabel);
        QSlider* brightness = nullptr;
        m_bgDetails->addWidget(sliderRow(
            QStringLiteral("Helligkeit"), QStringLiteral("%"), [this](double x) { m_brightness = x / 100; },
            10, 100, 5, m_brightness * 100, &brightness));
        brightness->setObjectName(QStringLiteral("brightness"));
        connect(standard, &QPushButton::clicked, this, [this] {
            m_imagePath = "res://bg_quorax";
            refreshImageLabel();
        });
        connect(pick, &QPushButton::clicked, this, [this] {
            const QString file =
                QFileDialog::getOpenFileName(this, QStringLiteral("Foto auswählen"), QString(),
                                             QStringLiteral("Bilder (*.jpg *.jpeg *.png *.bmp)"));
            if (file.isEmpty())
                return;
            m_imagePath = file.toStdString();
            refreshImageLabel();
        });
        refreshImageLabel();
    }
    guardWheel();
}

void SettingsWindow::refreshImageLabel()
{
    if (!m_imageLabel || !m_imageStandard)
        return;
    const bool builtIn = m_imagePath.empty() || m_imagePath == "res://bg_quorax";
    m_imageLabel->setText(builtIn ? QStringLiteral("Quorax Standard-Bild") : toQString(m_imagePath));
    m_imageStandard->setVisible(!builtIn);
}

QWidget* SettingsWindow::buildVoiceInput()
{
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    m_wakeWordOn = new QCheckBox;
    m_wakeWordOn->setObjectName(QStringLiteral("wakeWordOn"));
    m_wakeWordOn->setChecked(m_start.WakeWordEnabled);
    v->addWidget(settingRow(QStringLiteral("Aktivierungswort verwenden"),
                            QStringLiteral("Mikrofon hört passiv zu bis das Aktivierungswort erkannt wird"),
                            m_wakeWordOn));
    v->addWidget(vSpacer(8));
    m_wakeWord = new QLineEdit(toQString(m_start.WakeWord));
    m_wakeWord->setObjectName(QStringLiteral("wakeWord"));
    m_wakeWord->setPlaceholderText(QStringLiteral("z.B. hallo quorax"));
    v->addWidget(labelAbove(QStringLiteral("Aktivierungswort"), m_wakeWord));
    v->addWidget(vSpacer(8));
    v->addWidget(sliderRow(QStringLiteral("Sprech-Pause"), QStringLiteral("ms"), {}, 300, 3000, 100,
                           static_cast<double>(m_start.SilenceMs), &m_silence));
    v->addWidget(vSpacer(8));
    v->addWidget(sliderRow(QStringLiteral("Mindest-Sprechzeit"), QStringLiteral("ms"), {}, 100, 1000, 50,
                           static_cast<double>(m_start.MinSpeechMs), &m_minSpeech));
    v->addWidget(vSpacer(8));
    v->addWidget(sliderRow(QStringLiteral("Mikrofon-Schwellwert (VAD)"), QString(), {}, 0, 500, 10,
                           static_cast<double>(m_start.VADThreshold), &m_vad));
    m_silence->setObjectName(QStringLiteral("silence"));
    m_minSpeech->setObjectName(QStringLiteral("minSpeech"));
    m_vad->setObjectName(QStringLiteral("vad"));
    const auto enable = [this](bool on) {
        for (QWidget* c : std::initializer_list<QWidget*>{m_wakeWord, m_silence, m_minSpeech, m_vad})
            c->setEnabled(on);
    };
    enable(m_start.WakeWordEnabled);
    connect(m_wakeWordOn, &QCheckBox::toggled, this, enable);
    return w;
}

QWidget* SettingsWindow::buildWhisper()
{
    auto* w = new QWidget;
    auto* v = tight(w, 4);
    const QString program = toQString(platform::programFileName("whisper-cli"));
    auto* top = new QHBoxLayout;
    m_programStatus = new QLabel;
    m_programStatus->setObjectName(QStringLiteral("programStatus"));
    m_programDownload = button(program + QStringLiteral(" herunterladen"), Importance::High);
    m_programDownload->setObjectName(QStringLiteral("programDownload"));
    top->addWidget(m_programStatus, 1);
    top->addWidget(m_programDownload);
    v->addLayout(top);
    m_programProgress = new QProgressBar;
    m_programProgress->setRange(0, 1000);
    m_programProgress->setTextVisible(false);
    m_programProgress->hide();
    v->addWidget(m_programProgress);
    m_programResult = dimmed(QString());
    m_programResult->setObjectName(QStringLiteral("programResult"));
    v->addWidget(m_programResult);
    v->addWidget(vSpacer(6));
    auto* list = new QWidget;
    m_modelList = tight(list, 4);
    v->addWidget(list);
    m_modelProgress = new QProgressBar;
    m_modelProgress->setRange(0, 1000);
    m_modelProgress->setTextVisible(false);
    m_modelProgress->hide();
    v->addWidget(m_modelProgress);
    m_modelResult = dimmed(QString());
    m_modelResult->setObjectName(QStringLiteral("modelResult"));
    v->addWidget(m_modelResult);
    v->addWidget(vSpacer(4));
    v->addWidget(dimmed(QStringLiteral("Lokale Spracherkennung – keine Verbindung zum Server nötig.")));

    const auto showProgram = [this, program] {
        const bool present = WhisperStatus().programPresent;
        m_programStatus->setText(present ? QStringLiteral("✓  ") + program
                                         : QStringLiteral("✗  ") + program + QStringLiteral("  (fehlt)"));
        setImportance(m_programStatus, present ? colorOnline : colorOffline);
        m_programDownload->setVisible(!present);
    };
    showProgram();
    connect(m_programDownload, &QPushButton::clicked, this, [this, program, showProgram] {
        m_programDownload->setEnabled(false);
        m_programProgress->setValue(0);
        m_programProgress->show();
        m_programResult->setText(QStringLiteral("Lade ") + program + QStringLiteral(" …"));
        QPointer<SettingsWindow> self(this);
        runInBackground([self, program, showProgram] {
            const Error err = DownloadWhisperExe([self](double f) {
                if (self)
                    postToThreadOf(self, [self, f] {
                        if (self)
                            self->m_programProgress->setValue(static_cast<int>(f * 1000));
                    });
            });
            if (!self)
                return;
            postToThreadOf(self, [self, err, program, showProgram] {
                if (!self)
                    return;
                self->m_programResult->setText(err ? QStringLiteral("✗ ") + toQString(err.text())
                                                   : QStringLiteral("✓ ") + program +
                                                         QStringLiteral(" bereit"));
                self->m_programProgress->hide();
                showProgram();
                self->m_programDownload->setEnabled(true);
            });
        });
    });
    rebuildModelList();
    return w;
}

std::string SettingsWindow::activeModel() const
{
    return m_ctx.recogniser ? m_ctx.recogniser->getActiveSTTModel() : std::string();
}

void SettingsWindow::activateModel(const std::string& model)
{
    (void)m_ctx.cfg->change([&](Config& c) { c.STTModel = model; });
    if (m_ctx.recogniser)
        m_ctx.recogniser->SetActiveSTTModel(model);
    if (m_ctx.restartRecogniser)
        m_ctx.restartRecogniser();
}

void SettingsWindow::rebuildModelList()
{
    clearLayout(m_modelList);
    std::string active = activeModel();
    if (active.empty())
        active = m_ctx.cfg->read([](const Config& c) { return c.STTModel; });
    for (const STTModelDef& def : sttModelTable()) {
        const bool present = std::filesystem::exists(sttDir() / def.Filename);
        const bool isActive = present && def.Filename == active;
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("model:") + toQString(def.Filename));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QWidget;
        auto* tv = tight(texts, 0);
        auto* label = new QLabel(toQString(def.Label));
        QFont f = label->font();
        f.setBold(isActive);
        label->setFont(f);
        tv->addWidget(label);
        auto* note = dimmed(toQString(def.Note));
        QFont nf = note->font();
        nf.setItalic(true);
        note->setFont(nf);
        tv->addWidget(note);
        h->addWidget(texts, 1);
        QPushButton* action = nullptr;
        if (!present) {
            action = button(QStringLiteral("Laden (%1 MB)").arg(def.SizeMB), Importance::Low);
            connect(action, &QPushButton::clicked, this, [this, def, action] {
                action->setEnabled(false);
                m_modelProgress->setValue(0);
                m_modelProgress->show();
                m_modelResult->setText(QStringLiteral("Lade ") + toQString(def.Filename) +
                                       QStringLiteral(" …"));
                QPointer<SettingsWindow> self(this);
                runInBackground([self, def] {
                    const Error err = DownloadSTTModel(def, [self](double f) {
                        if (self)
                            postToThreadOf(self, [self, f] {
                                if (self)
                                    self->m_modelProgress->setValue(static_cast<int>(f * 1000));
                            });
                    });
                    if (!self)
                        return;
                    postToThreadOf(self, [self, def, err] {
                        if (!self)
                            return;
                        if (err) {
                            self->m_modelResult->setText(QStringLiteral("✗ ") + toQString(err.text()));
                        } else {
                            const std::string stored =
                                self->m_ctx.cfg->read([](const Config& c) { return c.STTModel; });
                            if (self->activeModel().empty() || stored.empty())
                                self->activateModel(def.Filename);
                            self->m_modelResult->setText(QStringLiteral("✓ ") + toQString(def.Filename) +
                                                         QStringLiteral(" heruntergeladen"));
                        }
                        self->m_modelProgress->hide();
                        self->rebuildModelList();
                    });
                });
            });
        } else if (isActive) {
            action = button(QStringLiteral("✓ Aktiv"), Importance::Success);
            action->setEnabled(false);
        } else {
            action = button(QStringLiteral("Aktivieren"), Importance::Medium);
            connect(action, &QPushButton::clicked, this, [this, def] {
                activateModel(def.Filename);
                m_modelResult->setText(QStringLiteral("✓ ") + toQString(def.Filename) +
                                       QStringLiteral(" aktiviert – Server neu gestartet"));
                rebuildModelList();
            });
        }
        action->setObjectName(QStringLiteral("modelAction"));
        h->addWidget(action, 0, Qt::AlignRight | Qt::AlignVCenter);
        m_modelList->addWidget(row);
        m_modelList->addWidget(separator());
    }
}

QWidget* SettingsWindow::buildInfoCard()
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
    return w;
}

QWidget* SettingsWindow::buildDesktopRules()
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
        list->setCurrentIndex(static_cast<int>(m_start.Rules[row.kind]));
        m_rules[static_cast<std::size_t>(row.kind)] = list;
        v->addWidget(settingRow(name, QString::fromUtf8(row.hint), list));
    }
    return w;
}

bool SettingsWindow::save()
{
    if (m_server->text().isEmpty() || m_key->text().isEmpty()) {
        QMessageBox::critical(this, QStringLiteral("Fehler"),
                              QStringLiteral("Bitte Server-URL und Agent API-Key eingeben"));
        return false;
    }
    const auto pick = [](QComboBox* list, const std::vector<std::string>& ids, std::string& name,
                         std::string& id) {
        const int at = list->currentIndex();
        name = at >= 0 ? list->currentText().toStdString() : std::string();
        if (at >= 0 && at < static_cast<int>(ids.size()))
            id = ids[static_cast<std::size_t>(at)];
    };
    const int voiceAt = m_voices->currentIndex();
    const std::string voice = voiceAt > 0 && voiceAt < static_cast<int>(m_voiceIDs.size())
                                  ? m_voiceIDs[static_cast<std::size_t>(voiceAt)]
                                  : "";
    const bool avatarVisible = m_avatarVisible->isChecked();
    // The fields of the form, copied from one configuration into another: the form's values in,
    // and, when the file cannot be written, the values from before back.
    const auto copyForm = [](Config& to, const Config& from) {
        to.ServerURL = from.ServerURL;
        to.APIKey = from.APIKey;
        to.SpeakerName = from.SpeakerName;
        to.SpeakerID = from.SpeakerID;
        to.MicName = from.MicName;
        to.MicID = from.MicID;
        to.TTSVoice = from.TTSVoice;
        to.BackgroundType = from.BackgroundType;
        to.BackgroundColor = from.BackgroundColor;
        to.BackgroundImagePath = from.BackgroundImagePath;
        to.BackgroundAlpha = from.BackgroundAlpha;
        to.AutoSendVoice = from.AutoSendVoice;
        to.WakeWordEnabled = from.WakeWordEnabled;
        to.WakeWord = from.WakeWord;
        to.SilenceMs = from.SilenceMs;
        to.MinSpeechMs = from.MinSpeechMs;
        to.VADThreshold = from.VADThreshold;
        to.TTSInTextMode = from.TTSInTextMode;
        to.AvatarVisible = from.AvatarVisible;
        to.Rules = from.Rules;
    };
    const Config before = m_ctx.cfg->get();
    Config form = before;
    form.ServerURL = serverToURL(m_server->text().toStdString());
    form.APIKey = m_key->text().toStdString();
    pick(m_speakers, m_speakerIDs, form.SpeakerName, form.SpeakerID);
    pick(m_mics, m_micIDs, form.MicName, form.MicID);
    form.TTSVoice = voice;
    form.BackgroundType = m_bgType;
    form.BackgroundColor = m_colourIndex;
    form.BackgroundImagePath = m_imagePath;
    form.BackgroundAlpha = static_cast<float>(m_brightness);
    form.AutoSendVoice = m_autoSend->isChecked();
    form.WakeWordEnabled = m_wakeWordOn->isChecked();
    form.WakeWord = m_wakeWord->text().toStdString();
    form.SilenceMs = m_silence->value();
    form.MinSpeechMs = m_minSpeech->value();
    form.VADThreshold = m_vad->value();
    form.TTSInTextMode = m_ttsInText->isChecked();
    form.AvatarVisible = avatarVisible;
    for (RuleKind kind : kAllRuleKinds)
        form.Rules[kind] = static_cast<DesktopRule>(
            std::clamp(m_rules[static_cast<std::size_t>(kind)]->currentIndex(), 0, 2));
    if (const Error err = m_ctx.cfg->change([&](Config& c) { copyForm(c, form); })) {
        // Nothing of the form takes effect: the program goes on as the file still says.
        m_ctx.cfg->update([&](Config& c) { copyForm(c, before); });
        logf("[settings] Speichern fehlgeschlagen: %s", err.text().c_str());
        m_saveResult->setText(QStringLiteral("❌ Speichern fehlgeschlagen: ") + toQString(err.text()));
        m_saveResult->show();
        return false;
    }
    if (m_ctx.setAvatarVisible)
        m_ctx.setAvatarVisible(avatarVisible);
    const bool debugNow = m_ctx.debugMode ? m_ctx.debugMode() : m_start.DebugMode;
    if (m_debugMode->isChecked() != debugNow && m_ctx.toggleDebug)
        m_ctx.toggleDebug();
    const bool dialog = m_dialogMode->isChecked();
    if (dialog != m_ctx.cfg->read([](const Config& c) { return c.DialogMode; }) && m_ctx.switchMode)
        runInBackground([switchMode = m_ctx.switchMode, dialog] { switchMode(dialog); });
    std::function<void()> onSaved = m_onSaved;
    close();
    if (onSaved)
        onSaved();
    return true;
}

} // namespace quorax
