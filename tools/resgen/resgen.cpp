// Draws the program's pictures: the application icon, the helmet face of the avatar and the default
// chat background. Run once from the repository root (build/resgen resources); the results are
// committed in resources/. build/resgen --icons packaging/linux/icons draws the icon theme set of
// the Linux package.
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QSvgGenerator>
#include <QtMath>

#include <cstdio>

namespace {

// The icon in a 256 × 256 square. For a scalable picture the letter is drawn as a path, so that it
// does not depend on the viewer's fonts.
void paintAppIcon(QPainter& p, bool letterAsPath)
{
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(100, 90), 170);
    g.setColorAt(0, QColor(196, 128, 226));
    g.setColorAt(1, QColor(96, 44, 128));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(128, 128), 122, 122);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 224, 255, 210), 6));
    p.drawEllipse(QPointF(128, 128), 112, 112);
    QFont f;
    f.setFamily(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(150);
    const QRect box(0, -6, 256, 256);
    const QString letter = QStringLiteral("Q");
    if (!letterAsPath) {
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, letter);
        return;
    }
    // The place drawText() with Qt::AlignCenter gives the letter.
    const QFontMetricsF m(f);
    const qreal x = box.x() + (box.width() - m.horizontalAdvance(letter)) / 2;
    const qreal baseline = box.y() + (box.height() - m.height()) / 2 + m.ascent();
    QPainterPath path;
    path.addText(QPointF(x, baseline), f, letter);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(path);
}

QImage appIcon(int size = 256)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.scale(size / 256.0, size / 256.0);
    paintAppIcon(p, false);
    return img;
}

// The desktop's icon theme set: hicolor/NxN/apps/NAME.png and hicolor/scalable/apps/NAME.svg.
bool writeIconTheme(const QString& dir, const QString& name)
{
    bool ok = true;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString sub = QStringLiteral("%1/hicolor/%2x%2/apps").arg(dir).arg(size);
        ok = QDir().mkpath(sub) && appIcon(size).save(sub + "/" + name + ".png") && ok;
    }
    const QString sub = dir + QStringLiteral("/hicolor/scalable/apps");
    if (!QDir().mkpath(sub))
        return false;
    QSvgGenerator svg;
    svg.setFileName(sub + "/" + name + ".svg");
    svg.setSize(QSize(256, 256));
    svg.setViewBox(QRect(0, 0, 256, 256));
    svg.setTitle(QStringLiteral("Quorax Desktop"));
    QPainter p;
    if (!p.begin(&svg))
        return false;
    paintAppIcon(p, true);
    return p.end() && ok;
}

// A metallic helmet face on a transparent background. The eye slots lie at (149, 252) and
// (290, 252), 66 × 22 each, where the avatar draws the glowing eyes; the mouth grille sits around
// y = 397.
QImage helmet()
{
    QImage img(512, 512, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath shell;
    shell.moveTo(256, 36);
    shell.cubicTo(392, 36, 454, 140, 450, 262);
    shell.cubicTo(447, 342, 420, 402, 378, 442);
    shell.lineTo(326, 482);
    shell.lineTo(186, 482);
    shell.lineTo(134, 442);
    shell.cubicTo(92, 402, 65, 342, 62, 262);
    shell.cubicTo(58, 140, 120, 36, 256, 36);

    QLinearGradient metal(120, 40, 400, 480);
    metal.setColorAt(0.0, QColor(214, 222, 236));
    metal.setColorAt(0.35, QColor(150, 160, 178));
    metal.setColorAt(0.7, QColor(88, 96, 114));
    metal.setColorAt(1.0, QColor(44, 48, 60));
    p.setPen(QPen(QColor(24, 26, 34), 4));
    p.setBrush(metal);
    p.drawPath(shell);

    // Soft highlight on the dome.
    p.save();
    p.setClipPath(shell);
    QRadialGradient shine(QPointF(200, 120), 180);
    shine.setColorAt(0, QColor(255, 255, 255, 120));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shine);
    p.drawEllipse(QPointF(200, 120), 180, 150);

    // Forehead ridge.
    p.setPen(QPen(QColor(235, 240, 250, 170), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(256, 58), QPointF(256, 214));
    p.setPen(QPen(QColor(40, 44, 56, 160), 2));
    p.drawLine(QPointF(262, 60), QPointF(262, 214));

    // Visor band across the eyes.
    QPainterPath visor;
    visor.addRoundedRect(QRectF(104, 232, 304, 62), 28, 28);
    QLinearGradient band(0, 232, 0, 294);
    band.setColorAt(0, QColor(34, 38, 50));
    band.setColorAt(1, QColor(14, 16, 22));
    p.setPen(QPen(QColor(120, 130, 150), 2));
    p.setBrush(band);
    p.drawPath(visor);

    // Cheek plates.
    p.setPen(QPen(QColor(36, 40, 52, 200), 3));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(96, 300, 140, 150), 180 * 16, 70 * 16);
    p.drawArc(QRectF(276, 300, 140, 150), 290 * 16, 70 * 16);
    p.restore();

    // Eye slots.
    p.setPen(QPen(QColor(70, 90, 110), 1.5));
    p.setBrush(QColor(6, 8, 12));
    p.drawRoundedRect(QRectF(149, 252, 66, 22), 8, 8);
    p.drawRoundedRect(QRectF(290, 252, 66, 22), 8, 8);

    // Mouth grille.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(18, 20, 28));
    p.drawRoundedRect(QRectF(196, 376, 120, 44), 10, 10);
    p.setBrush(QColor(60, 66, 80));
    for (int i = 0; i < 7; ++i)
        p.drawRoundedRect(QRectF(203 + i * 16, 382, 8, 32), 3, 3);

    // Neck.
    QPainterPath neck;
    neck.moveTo(200, 482);
    neck.lineTo(312, 482);
    neck.lineTo(298, 508);
    neck.lineTo(214, 508);
    neck.closeSubpath();
    p.setPen(QPen(QColor(24, 26, 34), 3));
    p.setBrush(QColor(58, 62, 76));
    p.drawPath(neck);
    return img;
}

// A dark picture of glowing cyan circuit rings.
QImage background()
{
    QImage img(1280, 720, QImage::Format_RGB32);
    img.fill(QColor(4, 6, 16));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator rng(8642);

    QRadialGradient glow(QPointF(640, 360), 560);
    glow.setColorAt(0, QColor(12, 40, 70));
    glow.setColorAt(1, QColor(4, 6, 16));
    p.fillRect(img.rect(), glow);

    const QPointF c(640, 360);
    const int radii[] = {90, 150, 215, 285, 360, 440, 530};
    for (int ring = 0; ring < 7; ++ring) {
        const double r = radii[ring];
        double angle = rng.bounded(360.0);
        while (angle < 360 + 0.0) {
            const double span = 20 + rng.bounded(70.0);
            const double gapAfter = 6 + rng.bounded(30.0);
            const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
            const int start = int(angle * 16), len = int(std::min(span, 360.0 - angle) * 16);
            p.setPen(QPen(QColor(0, 200, 255, 28), 14, Qt::SolidLine, Qt::RoundCap));
            p.drawArc(box, start, len);
            p.setPen(
                QPen(QColor(0, 220, 255, 90 + rng.bounded(120)), 2 + ring % 2, Qt::SolidLine, Qt::RoundCap));
            p.drawArc(box, start, len);
            // A node at the end of the segment.
            const double end = qDegreesToRadians(angle + span);
            const QPointF node(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(150, 240, 255, 200));
            p.drawEllipse(node, 3.5, 3.5);
            angle += span + gapAfter;
        }
    }
    // Radial traces between the rings.
    for (int i = 0; i < 46; ++i) {
        const double a = qDegreesToRadians(rng.bounded(360.0));
        const int inner = rng.bounded(6);
        const double r1 = radii[inner], r2 = radii[inner + 1];
        const QPointF from(c.x() + r1 * std::cos(a), c.y() - r1 * std::sin(a));
        const QPointF to(c.x() + r2 * std::cos(a), c.y() - r2 * std::sin(a));
        p.setPen(QPen(QColor(0, 210, 255, 70), 1.5));
        p.drawLine(from, to);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 235, 255, 160));
        p.drawEllipse(to, 2.5, 2.5);
    }
    // A dark veil keeps the picture quiet behind the messages.
    p.fillRect(img.rect(), QColor(0, 0, 0, 70));
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // resgen --icons DIR: only the icon theme set for the Linux package.
    if (argc > 2 && QByteArray(argv[1]) == "--icons") {
        const bool ok = writeIconTheme(QString::fromLocal8Bit(argv[2]), QStringLiteral("com.quorax.app"));
        std::printf("%s\n", ok ? "resgen: Symbole geschrieben" : "resgen: Schreiben fehlgeschlagen");
        return ok ? 0 : 1;
    }
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("resources");
    bool ok = appIcon().save(dir + "/quorax_icon.png");
    ok = helmet().save(dir + "/korlith.png") && ok;
    ok = background().save(dir + "/bg_quorax.jpg", "JPEG", 88) && ok;
    std::printf("%s\n", ok ? "resgen: Bilder geschrieben" : "resgen: Schreiben fehlgeschlagen");
    return ok ? 0 : 1;
}
