#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

namespace quorax {

using namespace settingsform;

namespace {

constexpr const char* kBuiltInImage = "res://bg_quorax";

} // namespace

void BackgroundSection::build(QVBoxLayout* rows)
{
    auto* w = new QWidget;
    auto* v = tight(w, 6);
    v->addWidget(sectionHeader(QStringLiteral("Hintergrund")));
    auto* choice = new QWidget;
    auto* h = new QHBoxLayout(choice);
    h->setContentsMargins(0, 0, 0, 0);
    m_choice = new QButtonGroup(choice);
    const QStringList options{QStringLiteral("Gradient"), QStringLiteral("Farbe"), QStringLiteral("Foto")};
    for (int i = 0; i < options.size(); ++i) {
        auto* radio = new QRadioButton(options[i]);
        radio->setObjectName(QStringLiteral("background") + options[i]);
        m_choice->addButton(radio, i);
        h->addWidget(radio);
    }
    h->addStretch(1);
    v->addWidget(choice);
    auto* details = new QWidget;
    m_details = tight(details, 4);
    v->addWidget(details);
    QObject::connect(m_choice, &QButtonGroup::idClicked, details, [this](int id) {
        m_type = id == 2 ? "photo" : id == 1 ? "color" : "gradient";
        rebuildDetails();
    });
    rows->addWidget(w);
}

void BackgroundSection::load(const Config& c)
{
    m_type = c.BackgroundType == "color" || c.BackgroundType == "photo" ? c.BackgroundType : "gradient";
    m_colourIndex = static_cast<int>(c.BackgroundColor);
    m_imagePath = c.BackgroundImagePath.empty() ? kBuiltInImage : c.BackgroundImagePath;
    m_brightness = c.BackgroundAlpha == 0 ? 0.5 : c.BackgroundAlpha;
    m_choice->button(m_type == "color" ? 1 : m_type == "photo" ? 2 : 0)->setChecked(true);
    rebuildDetails();
}

void BackgroundSection::store(Config& c) const
{
    c.BackgroundType = m_type;
    c.BackgroundColor = m_colourIndex;
    c.BackgroundImagePath = m_imagePath;
    c.BackgroundAlpha = static_cast<float>(m_brightness);
}

void BackgroundSection::rebuildDetails()
{
    clearLayout(m_details);
    if (m_type == "color") {
        auto* colours = selectionList();
        colours->setObjectName(QStringLiteral("colours"));
        colours->addItems(SettingsWindow::colourNames());
        colours->setCurrentIndex(m_colourIndex >= 0 && m_colourIndex <= 5 ? m_colourIndex : -1);
        QObject::connect(colours, &QComboBox::currentIndexChanged, colours, [this](int i) {
            if (i >= 0)
                m_colourIndex = i;
        });
        m_details->addWidget(labelAbove(QStringLiteral("Hintergrundfarbe"), colours));
    } else if (m_type == "photo") {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* pick = button(QStringLiteral("📂 Foto auswählen"), Importance::Medium);
        auto* standard = button(QStringLiteral("Standard"), Importance::Low);
        standard->setObjectName(QStringLiteral("imageStandard"));
        h->addWidget(pick);
        h->addWidget(standard);
        h->addStretch(1);
        m_details->addWidget(row);
        m_imageLabel = dimmed(QString());
        m_imageLabel->setObjectName(QStringLiteral("imageLabel"));
        m_imageStandard = standard;
        m_details->addWidget(m_imageLabel);
        const SliderRow brightness = sliderRow(
            QStringLiteral("Helligkeit"), QStringLiteral("%"), [this](double x) { m_brightness = x / 100; },
            10, 100, 5);
        brightness.load(m_brightness * 100);
        brightness.slider->setObjectName(QStringLiteral("brightness"));
        m_details->addWidget(brightness.row);
        QObject::connect(standard, &QPushButton::clicked, standard, [this] {
            m_imagePath = kBuiltInImage;
            refreshImageLabel();
        });
        QObject::connect(pick, &QPushButton::clicked, pick, [this] {
            const QString file =
                QFileDialog::getOpenFileName(m_host.window, QStringLiteral("Foto auswählen"), QString(),
                                             QStringLiteral("Bilder (*.jpg *.jpeg *.png *.bmp)"));
            if (file.isEmpty())
                return;
            m_imagePath = file.toStdString();
            refreshImageLabel();
        });
        refreshImageLabel();
    }
    if (m_host.controlsAdded)
        m_host.controlsAdded();
}

void BackgroundSection::refreshImageLabel()
{
    if (!m_imageLabel || !m_imageStandard)
        return;
    const bool builtIn = m_imagePath.empty() || m_imagePath == kBuiltInImage;
    m_imageLabel->setText(builtIn ? QStringLiteral("Quorax Standard-Bild") : toQString(m_imagePath));
    m_imageStandard->setVisible(!builtIn);
}

} // namespace quorax
