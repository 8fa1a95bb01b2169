#include "ui/avatar_widget.h"
#include "ui/avatar_window.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <numbers>

using namespace quorax;

namespace {

constexpr QRgb kKey = 0xff020202;

struct Rgb
{
    double r, g, b;
};

// Straight-alpha colour (r, g, b, a) laid over an opaque colour.
Rgb over(Rgb below, QColor c, int a)
{
    const double k = a / 255.0;
    return {below.r * (1 - k) + c.red() * k, below.g * (1 - k) + c.green() * k,
            below.b * (1 - k) + c.blue() * k};
}

bool near(QRgb px, Rgb want, double tolerance)
{
    return std::abs(qRed(px) - want.r) <= tolerance && std::abs(qGreen(px) - want.g) <= tolerance &&
           std::abs(qBlue(px) - want.b) <= tolerance && qAlpha(px) == 255;
}

QString describe(QRgb px, Rgb want)
{
    return QStringLiteral("got (%1, %2, %3, %4), want about (%5, %6, %7)")
        .arg(qRed(px))
        .arg(qGreen(px))
        .arg(qBlue(px))
        .arg(qAlpha(px))
        .arg(want.r, 0, 'f', 1)
        .arg(want.g, 0, 'f', 1)
        .arg(want.b, 0, 'f', 1);
}

// The six glow rings of an eye over the key colour, at brightness factor t.
Rgb glowOverKey(QColor eye, double t)
{
    Rgb c{2, 2, 2};
    for (int n = 6; n >= 1; --n)
        c = over(c, eye, static_cast<int>(255 * (1 - n / 7.0) * t * 0.5));
    return c;
}

// Eye phases that give the darkest (eye = 0) and the brightest (eye = 1) frame.
constexpr double kPhaseDark = 0.75;
constexpr double kPhaseBright = 0.25;

// The frame drawn the plain way, every shape with the painter: key colour, helmet, the eyes' glow
// rings, body and highlight, and the mouth bars in mode 1.
QImage paintedReference(const QImage& helmet, int mode, double eyePhase, double speakPhase, QSize size)
{
    AvatarState st;
    st.setMode(static_cast<AvatarMode>(mode));
    st.setPhases(eyePhase, speakPhase);
    const AvatarSnap snap = st.snap();
    const int w = size.width(), h = size.height();
    QImage f(size, QImage::Format_ARGB32_Premultiplied);
    f.fill(kKey);
    QPainter p(&f);
    if (!helmet.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, w, h), helmet);
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor c(204, 140, 25);
    if (mode == 1)
        c = QColor(0, 224, 255);
    else if (mode == 2)
        c = QColor(38, 255, 102);
    else if (mode == 3)
        c = QColor(76, 127, 255);
    const double s = w, oy = (h - w) / 2.0, t = 0.5 + 0.5 * snap.eye;
    const double ew = 0.12890625 * s, eh = ew / 3, top = 0.4921875 * s + oy, cy = top + eh / 2;
    for (const double x : {0.291015625 * s, 0.56640625 * s}) {
        const double cx = x + ew / 2;
        for (int n = 6; n >= 1; --n) {
            c.setAlpha(static_cast<int>(255 * (1 - n / 7.0) * t * 0.5));
            p.setBrush(c);
            p.drawEllipse(QPointF(cx, cy), (0.52 + 0.08 * n) * ew, (0.9 + 0.1 * n) * eh);
        }
        c.setAlpha(static_cast<int>(255 * 0.95 * t));
        p.setBrush(c);
        p.drawRoundedRect(QRectF(x, top, ew, eh), 0.4 * eh, 0.4 * eh);
        p.setBrush(QColor(255, 255, 255, static_cast<int>(255 * 0.82 * t)));
        p.drawEllipse(QPointF(cx, cy), 0.2 * ew, 0.38 * eh);
    }
    if (mode == 1) {
        const double bw = 0.032 * s, gap = 0.01 * s, pitch = bw + gap;
        const double x0 = 0.5 * s - (7 * pitch - gap) / 2, barY = 0.775 * s + oy;
        c.setAlpha(216);
        p.setBrush(c);
        for (int i = 0; i < 7; ++i) {
            const double a = std::sin((0.2 * i + snap.mouth) * 2 * std::numbers::pi + i);
            const double bh = 0.058 * h * (0.75 * std::abs(a) + 0.25);
            p.drawRect(QRectF(x0 + i * pitch, barY - bh / 2, bw, bh));
        }
    }
    return f;
}

bool xdotool(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

QString num(int v)
{
    return QString::number(v);
}

// A window under the avatar that records the presses that reach it.
class Probe : public QWidget
{
public:
    int presses = 0;
    QPoint lastPress;

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        ++presses;
        lastPress = e->globalPosition().toPoint();
    }
};

// A point of the frame whose whole neighbourhood of radius r is, or is not, in the key colour.
std::optional<QPoint> findPixel(const QImage& frame, bool key, int r, QPoint near)
{
    std::optional<QPoint> best;
    int bestDistance = std::numeric_limits<int>::max();
    for (int y = r; y < frame.height() - r; ++y) {
        for (int x = r; x < frame.width() - r; ++x) {
            bool all = true;
            for (int dy = -r; dy <= r && all; ++dy)
                for (int dx = -r; dx <= r && all; ++dx)
                    all = (frame.pixel(x + dx, y + dy) == kKey) == key;
            const int d = (QPoint(x, y) - near).manhattanLength();
            if (all && d < bestDistance) {
                best = QPoint(x, y);
                bestDistance = d;
            }
        }
    }
    return best;
}

} // namespace

class TstAvatar : public QObject
{
    Q_OBJECT

    // The avatar window at a known place over a probe window, shaped and ready for pointer input.
    struct Scene
    {
        Probe probe;
        AvatarWidget avatar;
        std::unique_ptr<AvatarWindow> window;

        Scene()
        {
            probe.setWindowTitle(QStringLiteral("probe"));
            probe.setGeometry(200, 200, 500, 500);
            probe.show();
            window = std::make_unique<AvatarWindow>(&avatar);
        }
        ~Scene() { window.reset(); }

        bool showAvatar(QPoint at)
        {
            if (!QTest::qWaitForWindowExposed(&probe))
                return false;
            window->SetAvatarPosition(at.x(), at.y());
            window->show();
            if (!QTest::qWaitForWindowExposed(window.get()))
                return false;
            QElapsedTimer t;
            t.start();
            while ((window->GetAvatarPosition() != at || window->shapeUpdates() == 0) && t.elapsed() < 5000)
                QTest::qWait(20);
            // One round trip through the X server, so that the shape is in place before input comes.
            xdotool({QStringLiteral("getmouselocation")});
            return window->GetAvatarPosition() == at && window->shapeUpdates() > 0;
        }
    };

private slots:
    void tickAdvancesPhases_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("eyeFrom");
        QTest::addColumn<double>("speakFrom");
        QTest::addColumn<double>("dt");
        QTest::addColumn<double>("eyeTo");
        QTest::addColumn<double>("speakTo");
        // eye += dt × f × 0.4, speak += dt × f × 3, both modulo 1; f = 1.0, 1.6, 1.2, and 1.0 otherwise.
        QTest::newRow("idle") << 0 << 0.0 << 0.0 << 0.033 << 0.0132 << 0.099;
        QTest::newRow("speaking") << 1 << 0.0 << 0.0 << 0.033 << 0.02112 << 0.1584;
        QTest::newRow("listening") << 2 << 0.0 << 0.0 << 0.033 << 0.01584 << 0.1188;
        QTest::newRow("blue") << 3 << 0.0 << 0.0 << 0.033 << 0.0132 << 0.099;
        QTest::newRow("unknown mode as idle") << 9 << 0.0 << 0.0 << 0.033 << 0.0132 << 0.099;
        QTest::newRow("wraps to the fraction") << 1 << 0.99 << 0.95 << 0.033 << 0.01112 << 0.1084;
        QTest::newRow("long step wraps more than once") << 0 << 0.5 << 0.25 << 1.1 << 0.94 << 0.55;
    }
    void tickAdvancesPhases()
    {
        QFETCH(int, mode);
        QFETCH(double, eyeFrom);
        QFETCH(double, speakFrom);
        QFETCH(double, dt);
        QFETCH(double, eyeTo);
        QFETCH(double, speakTo);
        AvatarState s;
        s.setMode(static_cast<AvatarMode>(mode));
        s.setPhases(eyeFrom, speakFrom);
        s.tick(dt);
        QVERIFY2(std::abs(s.eyePhase() - eyeTo) < 1e-9, qPrintable(QString::number(s.eyePhase(), 'g', 12)));
        QVERIFY2(std::abs(s.speakPhase() - speakTo) < 1e-9,
                 qPrintable(QString::number(s.speakPhase(), 'g', 12)));
        QVERIFY(s.eyePhase() >= 0 && s.eyePhase() < 1);
        QVERIFY(s.speakPhase() >= 0 && s.speakPhase() < 1);
        QCOMPARE(static_cast<int>(s.mode()), mode);
    }

    void idlePulseRepeatsEveryTwoAndAHalfSeconds()
    {
        // 2.5 s / 0.033 s is not a whole number of ticks, so step through the nearest whole count:
        // the phase must have come back to within one tick of its start.
        AvatarState s;
        const double start = s.eyePhase();
        for (int i = 0; i < 76; ++i)
            s.tick(0.033);
        const double drift = std::abs(s.eyePhase() - start);
        QVERIFY2(std::min(drift, 1 - drift) < 0.033 * 0.4, qPrintable(QString::number(s.eyePhase())));
    }

    void snapFollowsPhases_data()
    {
        QTest::addColumn<double>("eyePhase");
        QTest::addColumn<double>("speakPhase");
        QTest::addColumn<double>("eye");
        QTest::addColumn<double>("mouth");
        QTest::newRow("start") << 0.0 << 0.0 << 0.5 << 0.0;
        QTest::newRow("brightest, widest") << 0.25 << 0.5 << 1.0 << 1.0;
        QTest::newRow("darkest") << 0.75 << 0.25 << 0.0 << std::sin(std::numbers::pi / 4);
        QTest::newRow("mouth stays positive") << 0.5 << 0.75 << 0.5 << std::sin(std::numbers::pi / 4);
    }
    void snapFollowsPhases()
    {
        QFETCH(double, eyePhase);
        QFETCH(double, speakPhase);
        QFETCH(double, eye);
        QFETCH(double, mouth);
        AvatarState s;
        s.setMode(AvatarMode::Listening);
        s.setPhases(eyePhase, speakPhase);
        const AvatarSnap snap = s.snap();
        QCOMPARE(snap.mode, AvatarMode::Listening);
        QVERIFY(std::abs(snap.eye - eye) < 1e-9);
        QVERIFY(std::abs(snap.mouth - mouth) < 1e-9);
    }

    void setSpeakingSwitchesBetweenSpeakingAndIdle()
    {
        AvatarWidget w(QImage{});
        QCOMPARE(w.mode(), AvatarMode::Idle);
        w.SetSpeaking(true);
        QCOMPARE(w.mode(), AvatarMode::Speaking);
        w.SetMode(AvatarMode::Listening);
        QCOMPARE(w.mode(), AvatarMode::Listening);
        w.SetSpeaking(false);
        QCOMPARE(w.mode(), AvatarMode::Idle);
    }

    // Without a helmet every eye layer lies over the key colour, so each pixel of an eye can be
    // worked out from the layers' colours and alphas.
    void eyePixels_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("eyePhase");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("bodyAlpha");
        QTest::addColumn<int>("highlightAlpha");
        const QColor gold(204, 140, 25), cyan(0, 224, 255), green(38, 255, 102), blue(76, 127, 255);
        QTest::newRow("idle dark") << 0 << kPhaseDark << gold << 121 << 104;
        QTest::newRow("idle bright") << 0 << kPhaseBright << gold << 242 << 209;
        QTest::newRow("speaking dark") << 1 << kPhaseDark << cyan << 121 << 104;
        QTest::newRow("speaking bright") << 1 << kPhaseBright << cyan << 242 << 209;
        QTest::newRow("listening dark") << 2 << kPhaseDark << green << 121 << 104;
        QTest::newRow("listening bright") << 2 << kPhaseBright << green << 242 << 209;
        QTest::newRow("mode 3 bright") << 3 << kPhaseBright << blue << 242 << 209;
        QTest::newRow("mode 9 as idle") << 9 << kPhaseBright << gold << 242 << 209;
        QTest::newRow("mode -1 as idle") << -1 << kPhaseDark << gold << 121 << 104;
    }
    void eyePixels()
    {
        QFETCH(int, mode);
        QFETCH(double, eyePhase);
        QFETCH(QColor, colour);
        QFETCH(int, bodyAlpha);
        QFETCH(int, highlightAlpha);
        AvatarWidget w(QImage{});
        w.SetMode(static_cast<AvatarMode>(mode));
        w.state().setPhases(eyePhase, 0);
        const QImage f = w.drawFrame(260, 260);
        QCOMPARE(f.size(), QSize(260, 260));

        const double t = eyePhase == kPhaseBright ? 1.0 : 0.5;
        const Rgb glow = glowOverKey(colour, t);
        const Rgb body = over(glow, colour, bodyAlpha);
        const Rgb centre = over(body, Qt::white, highlightAlpha);
        // Left eye centre (92.4, 133.6), right eye centre (164.0, 133.6); body half width 16.8.
        const struct
        {
            QPoint at;
            Rgb want;
        } probes[] = {
            {{92, 133}, centre}, {{163, 133}, centre},                      // highlight over body over glow
            {{80, 133}, body},   {{104, 133}, body},                        // body outside the highlight
            {{151, 133}, body},  {{176, 133}, body},     {{74, 133}, glow}, // glow beside the body
            {{182, 133}, glow},  {{2, 2}, Rgb{2, 2, 2}}, {{130, 250}, Rgb{2, 2, 2}}, // key elsewhere
        };
        for (const auto& p : probes)
            QVERIFY2(near(f.pixel(p.at), p.want, 3.0),
                     qPrintable(QStringLiteral("(%1, %2): ").arg(p.at.x()).arg(p.at.y()) +
                                describe(f.pixel(p.at), p.want)));
        QCOMPARE(f.pixel(2, 2), kKey);
    }

    // The left eye body spans x 75.66 … 109.18 and y 127.97 … 139.14 in a 260×260 frame, the right
    // one x 147.27 … 180.78: pixels wholly inside carry the body, pixels just outside only the glow.
    void eyeBodyBounds_data()
    {
        QTest::addColumn<QPoint>("inside");
        QTest::addColumn<QPoint>("outside");
        QTest::newRow("left eye, left edge") << QPoint(76, 133) << QPoint(74, 133);
        QTest::newRow("left eye, right edge") << QPoint(108, 133) << QPoint(110, 133);
        QTest::newRow("left eye, top edge") << QPoint(85, 128) << QPoint(85, 126);
        QTest::newRow("left eye, bottom edge") << QPoint(85, 138) << QPoint(85, 140);
        QTest::newRow("right eye, left edge") << QPoint(148, 133) << QPoint(146, 133);
        QTest::newRow("right eye, right edge") << QPoint(179, 133) << QPoint(181, 133);
        QTest::newRow("right eye, top edge") << QPoint(156, 128) << QPoint(156, 126);
        QTest::newRow("right eye, bottom edge") << QPoint(156, 138) << QPoint(156, 140);
    }
    void eyeBodyBounds()
    {
        QFETCH(QPoint, inside);
        QFETCH(QPoint, outside);
        AvatarWidget w(QImage{});
        w.state().setPhases(kPhaseDark, 0);
        const QImage f = w.drawFrame(260, 260);
        const QColor gold(204, 140, 25);
        const Rgb glow = glowOverKey(gold, 0.5);
        const Rgb body = over(glow, gold, 121);
        QVERIFY2(near(f.pixel(inside), body, 3.0), qPrintable(describe(f.pixel(inside), body)));
        QVERIFY2(near(f.pixel(outside), glow, 3.0), qPrintable(describe(f.pixel(outside), glow)));
    }

    // Over the real helmet the bright eye body covers what lies below almost completely.
    void eyesOverHelmet_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("idle") << 0 << QColor(204, 140, 25);
        QTest::newRow("speaking") << 1 << QColor(0, 224, 255);
        QTest::newRow("listening") << 2 << QColor(38, 255, 102);
        QTest::newRow("mode 9") << 9 << QColor(204, 140, 25);
    }
    void eyesOverHelmet()
    {
        QFETCH(int, mode);
        QFETCH(QColor, colour);
        AvatarWidget w;
        w.SetMode(static_cast<AvatarMode>(mode));
        w.state().setPhases(kPhaseBright, 0);
        const QImage f = w.drawFrame(260, 260);
        const Rgb want{double(colour.red()), double(colour.green()), double(colour.blue())};
        for (const QPoint p : {QPoint(80, 133), QPoint(104, 133), QPoint(152, 133), QPoint(176, 133)})
            QVERIFY2(near(f.pixel(p), want, 4.0), qPrintable(describe(f.pixel(p), want)));
        // The helmet's surroundings stay in the key colour; the helmet itself does not.
        QCOMPARE(f.pixel(0, 0), kKey);
        QCOMPARE(f.pixel(259, 0), kKey);
        QVERIFY(findPixel(f, false, 3, QPoint(130, 60)).has_value());
    }

    void helmetMissingLeavesKeyColour()
    {
        AvatarWidget w(QImage{});
        const QImage f = w.drawFrame(260, 260);
        int visible = 0;
        for (int y = 0; y < f.height(); ++y)
            for (int x = 0; x < f.width(); ++x)
                if (f.pixel(x, y) != kKey) {
                    ++visible;
                    // Only the eyes and their glow: x 58 … 198, y 116 … 151.
                    QVERIFY2(x >= 58 && x <= 198 && y >= 116 && y <= 151,
                             qPrintable(QStringLiteral("(%1, %2)").arg(x).arg(y)));
                }
        QVERIFY(visible > 1000);
    }

    // Seven bars centred over the mouth at y = 0.775 × W + oy, each 0.032 × W wide, 0.01 × W apart,
    // 0.058 × H × (0.75 × |a| + 0.25) high; only while speaking.
    void mouthBars_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("speakPhase");
        QTest::newRow("speaking") << 1 << 260 << 0.3;
        QTest::newRow("speaking, other phase") << 1 << 260 << 0.0;
        QTest::newRow("speaking, taller frame") << 1 << 300 << 0.6;
        QTest::newRow("idle") << 0 << 260 << 0.3;
        QTest::newRow("listening") << 2 << 260 << 0.3;
        QTest::newRow("mode 3") << 3 << 260 << 0.3;
        QTest::newRow("mode 9") << 9 << 260 << 0.3;
    }
    void mouthBars()
    {
        QFETCH(int, mode);
        QFETCH(int, height);
        QFETCH(double, speakPhase);
        AvatarWidget w(QImage{});
        w.SetMode(static_cast<AvatarMode>(mode));
        w.state().setPhases(0, speakPhase);
        const QImage f = w.drawFrame(260, height);
        const bool bars = mode == 1;
        const Rgb barColour = over(Rgb{2, 2, 2}, QColor(0, 224, 255), 216);
        const Rgb key{2, 2, 2};

        const double s = 260, bw = 0.032 * s, gap = 0.01 * s, pitch = bw + gap;
        const double x0 = 0.5 * s - (7 * pitch - gap) / 2;
        const double centreY = 0.775 * s + (height - s) / 2;
        const double mouth = std::abs(std::sin(std::numbers::pi * speakPhase));
        for (int i = 0; i < 7; ++i) {
            const double a = std::sin((0.2 * i + mouth) * 2 * std::numbers::pi + i);
            const double bh = 0.058 * height * (0.75 * std::abs(a) + 0.25);
            const int x = static_cast<int>(x0 + i * pitch + bw / 2);
            const int top = static_cast<int>(std::floor(centreY - bh / 2));
            const int bottom = static_cast<int>(std::ceil(centreY + bh / 2));
            const struct
            {
                int y;
                bool inBar;
            } rows[] = {{top + 1, true}, {bottom - 2, true}, {top - 1, false}, {bottom, false}};
            for (const auto& r : rows) {
                const Rgb want = bars && r.inBar ? barColour : key;
                QVERIFY2(near(f.pixel(x, r.y), want, 2.0),
                         qPrintable(QStringLiteral("bar %1 at (%2, %3): ").arg(i).arg(x).arg(r.y) +
                                    describe(f.pixel(x, r.y), want)));
            }
        }
        // Left and right of the row of bars the frame stays in the key colour.
        const int y = static_cast<int>(centreY);
        QCOMPARE(f.pixel(static_cast<int>(x0) - 2, y), kKey);
        QCOMPARE(f.pixel(static_cast<int>(x0 + 7 * pitch - gap) + 2, y), kKey);
    }

    // A frame taller than wide stretches the helmet over all of it; the eyes keep the places of the
    // centred square (oy = (H − W) / 2).
    void tallerFrameStretchesHelmetAndCentresEyes()
    {
        QImage helmet(512, 512, QImage::Format_ARGB32);
        helmet.fill(Qt::transparent);
        QPainter(&helmet).fillRect(256, 256, 256, 256, Qt::red);
        AvatarWidget w(helmet);
        w.state().setPhases(kPhaseDark, 0);
        const QImage f = w.drawFrame(260, 300);
        QCOMPARE(f.size(), QSize(260, 300));
        const QRgb red = qRgb(255, 0, 0);
        // The red quarter covers x ≥ 130 and y ≥ 150.
        QCOMPARE(f.pixel(135, 290), red);
        QCOMPARE(f.pixel(250, 155), red);
        QCOMPARE(f.pixel(255, 295), red);
        QCOMPARE(f.pixel(125, 290), kKey);
        QCOMPARE(f.pixel(250, 145), kKey);
        // The left eye moved down by oy = 20: its body now spans y 147.97 … 159.14.
        const QColor gold(204, 140, 25);
        const Rgb glow = glowOverKey(gold, 0.5);
        const Rgb body = over(glow, gold, 121);
        QVERIFY2(near(f.pixel(80, 153), body, 3.0), qPrintable(describe(f.pixel(80, 153), body)));
        QVERIFY2(near(f.pixel(85, 148), body, 3.0), qPrintable(describe(f.pixel(85, 148), body)));
        QVERIFY2(near(f.pixel(85, 146), glow, 3.0), qPrintable(describe(f.pixel(85, 146), glow)));
        QCOMPARE(f.pixel(80, 128), kKey);
    }

    // The helmet scaled once per size gives the pixels of drawing the full picture scaled onto
    // every frame, also when the size changes back and forth.
    void scaledHelmetMatchesDirectDrawing()
    {
        AvatarWidget w; // registers the pictures
        // The widget keeps the picture premultiplied, which is what its scaling interpolates.
        const QImage helmet =
            QImage(QStringLiteral(":/korlith.png")).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QVERIFY(!helmet.isNull());
        for (const QSize size : {QSize(260, 260), QSize(100, 80), QSize(260, 300), QSize(260, 260)}) {
            const QImage f = w.drawFrame(size.width(), size.height());
            QImage ref(size, QImage::Format_ARGB32_Premultiplied);
            ref.fill(kKey);
            {
                QPainter p(&ref);
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(QRectF(0, 0, size.width(), size.height()), helmet);
            }
            // Above the eyes' glow (which starts at 0.449 × W + oy) the frame is the helmet alone.
            const int rows = static_cast<int>(0.44 * size.width() + (size.height() - size.width()) / 2.0);
            int differing = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < size.width(); ++x) {
                    const QRgb a = f.pixel(x, y), b = ref.pixel(x, y);
                    if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
                        std::abs(qBlue(a) - qBlue(b)) > 2)
                        ++differing;
                }
            QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 of %2×%3 pixels differ at %4×%5")
                                                    .arg(differing)
                                                    .arg(size.width())
                                                    .arg(rows)
                                                    .arg(size.width())
                                                    .arg(size.height())));
        }
    }

    // Each frame redraws only the animated region over the buffer of the frame before, and blends
    // the eyes from coverage maps taken once per size. Across modes and phases, every frame must
    // equal one drawn from scratch and one painted shape by shape, and outside the region it must be
    // the helmet over the key colour.
    void framesChangeOnlyInTheAnimatedRegion_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("withHelmet");
        QTest::newRow("260x260") << QSize(260, 260) << true;
        QTest::newRow("520x520") << QSize(520, 520) << true;
        QTest::newRow("taller 260x300") << QSize(260, 300) << true;
        QTest::newRow("small 100x80") << QSize(100, 80) << true;
        QTest::newRow("no helmet") << QSize(260, 260) << false;
    }

    void framesChangeOnlyInTheAnimatedRegion()
    {
        QFETCH(QSize, size);
        QFETCH(bool, withHelmet);
        AvatarWidget registered; // registers the pictures
        const QImage helmet =
            withHelmet
                ? QImage(QStringLiteral(":/korlith.png")).convertToFormat(QImage::Format_ARGB32_Premultiplied)
                : QImage();
        QImage base(size, QImage::Format_ARGB32_Premultiplied);
        base.fill(kKey);
        if (withHelmet) {
            QPainter p(&base);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), helmet);
        }
        const QRegion animated = AvatarWidget::animatedRegion(size.width(), size.height());
        QVERIFY(!animated.isEmpty());
        QVERIFY(QRegion(0, 0, size.width(), size.height()).contains(animated.boundingRect()));

        AvatarWidget w(helmet);
        for (const int mode : {0, 1, 2, 3, 9, 1, 0}) {
            for (double phase = 0; phase < 1; phase += 0.125) {
                w.SetMode(static_cast<AvatarMode>(mode));
                w.state().setPhases(phase, phase * 0.7);
                const QImage f = w.drawFrame(size.width(), size.height());
                AvatarWidget fresh(helmet);
                fresh.SetMode(static_cast<AvatarMode>(mode));
                fresh.state().setPhases(phase, phase * 0.7);
                QCOMPARE(f, fresh.drawFrame(size.width(), size.height()));
                const QImage painted = paintedReference(helmet, mode, phase, phase * 0.7, size);
                if (f != painted) {
                    int differing = 0, worst = 0;
                    for (int y = 0; y < size.height(); ++y)
                        for (int x = 0; x < size.width(); ++x) {
                            const QRgb a = f.pixel(x, y), b = painted.pixel(x, y);
                            if (a == b)
                                continue;
                            ++differing;
                            worst =
                                std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                          std::abs(qBlue(a) - qBlue(b))});
                        }
                    QFAIL(qPrintable(
                        QStringLiteral("mode %1 phase %2: %3 pixels differ from painting, by up to %4")
                            .arg(mode)
                            .arg(phase)
                            .arg(differing)
                            .arg(worst)));
                }
                for (int y = 0; y < size.height(); ++y)
                    for (int x = 0; x < size.width(); ++x)
                        if (!animated.contains(QPoint(x, y)) && f.pixel(x, y) != base.pixel(x, y))
                            QFAIL(qPrintable(
                                QStringLiteral("mode %1 phase %2: pixel %3,%4 outside the region changed")
                                    .arg(mode)
                                    .arg(phase)
                                    .arg(x)
                                    .arg(y)));
            }
        }
    }

    void frameBufferIsReusedButNeverDrawnOverWhileHeld()
    {
        AvatarWidget w;
        QImage first = w.drawFrame(260, 260);
        const uchar* buffer = first.constBits();
        first = QImage();
        QImage second = w.drawFrame(260, 260);
        QCOMPARE(second.constBits(), buffer);

        // A frame someone keeps stays as it was when the next one is drawn.
        const QImage kept = second.copy();
        w.SetMode(AvatarMode::Speaking);
        const QImage third = w.drawFrame(260, 260);
        QCOMPARE(second, kept);
        QVERIFY(third != kept);
    }

    void animatesOnlyWhileShown()
    {
        AvatarWidget w;
        QSignalSpy painted(&w, &AvatarWidget::framePainted);
        w.resize(260, 260);
        QVERIFY(!w.isAnimating());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.isAnimating());
        const double phase = w.state().eyePhase();
        QTRY_VERIFY(painted.count() >= 5);
        QVERIFY(w.state().eyePhase() != phase);

        w.hide();
        QVERIFY(!w.isAnimating());
        painted.clear();
        const double hiddenPhase = w.state().eyePhase();
        QTest::qWait(250);
        QCOMPARE(painted.count(), 0);
        QCOMPARE(w.state().eyePhase(), hiddenPhase);

        w.show();
        QVERIFY(w.isAnimating());
        QTRY_VERIFY(painted.count() >= 2);
    }

    void hidingTheWindowStopsTheAnimation()
    {
        AvatarWidget avatar;
        AvatarWindow window(&avatar);
        QVERIFY(!avatar.isAnimating());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(avatar.isAnimating());
        QTRY_VERIFY(!avatar.paintedFrame().isNull());
        const QImage before = avatar.paintedFrame().copy();
        window.hide();
        QVERIFY(!avatar.isAnimating());
        // Hidden, it keeps no picture; shown again, the helmet is drawn as before.
        QVERIFY(avatar.paintedFrame().isNull());
        window.show();
        QVERIFY(avatar.isAnimating());
        QTRY_VERIFY(!avatar.paintedFrame().isNull());
        const QImage after = avatar.paintedFrame();
        QCOMPARE(after.size(), before.size());
        const QRegion animated = AvatarWidget::animatedRegion(after.width(), after.height());
        int compared = 0;
        for (int y = 0; y < after.height(); y += 7)
            for (int x = 0; x < after.width(); x += 7)
                if (!animated.contains(QPoint(x, y))) {
                    QCOMPARE(after.pixel(x, y), before.pixel(x, y));
                    ++compared;
                }
        QVERIFY(compared > 500);
    }

    void stopFreezesThePicture()
    {
        AvatarWidget w;
        w.resize(260, 260);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(w.state().eyePhase() > 0);
        w.Stop();
        QVERIFY(!w.isAnimating());
        const double phase = w.state().eyePhase();
        w.Stop();
        w.hide();
        w.show();
        QVERIFY(!w.isAnimating());
        QTest::qWait(150);
        QCOMPARE(w.state().eyePhase(), phase);
        // Mode changes still land; the picture changes only when something asks for a frame.
        w.SetMode(AvatarMode::Listening);
        QCOMPARE(w.mode(), AvatarMode::Listening);
    }

    void windowIsAFramelessToolThatStaysOnTop()
    {
        AvatarWidget avatar;
        QCOMPARE(avatar.minimumSizeHint(), QSize(260, 260));
        AvatarWindow window(&avatar);
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorax"));
        QCOMPARE(window.size(), QSize(260, 260));
        QCOMPARE(window.minimumSize(), QSize(260, 260));
        QCOMPARE(window.maximumSize(), QSize(260, 260));
        const Qt::WindowFlags flags = window.windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        for (const Qt::WindowType hint :
             {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus})
            QVERIFY(flags.testFlag(hint));
        QVERIFY(window.testAttribute(Qt::WA_ShowWithoutActivating));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(avatar.geometry(), QRect(0, 0, 260, 260));

        // The title as the window system sees it, and the window manager's state.
        QProcess name;
        name.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), num(int(window.winId()))});
        QVERIFY(name.waitForFinished(5000));
        QCOMPARE(QString::fromUtf8(name.readAllStandardOutput()).trimmed(), QStringLiteral("Quorax"));
        // What the window manager goes by: no input focus wanted, kept above, a utility window.
        QProcess props;
        props.start(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), num(int(window.winId())), QStringLiteral("-notype"),
                     QStringLiteral("WM_HINTS"), QStringLiteral("_NET_WM_STATE"),
                     QStringLiteral("_NET_WM_WINDOW_TYPE")});
        QVERIFY(props.waitForFinished(5000));
        const QByteArray out = props.readAllStandardOutput();
        QVERIFY2(out.contains("accepts input or input focus: False"), out.constData());
        QVERIFY2(out.contains("_NET_WM_STATE_ABOVE"), out.constData());
        QVERIFY2(out.contains("_NET_WM_WINDOW_TYPE = _NET_WM_WINDOW_TYPE_UTILITY"), out.constData());
        // No task-bar or pager entry, also after hiding and showing again.
        const auto netState = [&] {
            QProcess p;
            p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), num(int(window.winId())),
                                              QStringLiteral("-notype"), QStringLiteral("_NET_WM_STATE")});
            p.waitForFinished(5000);
            return p.readAllStandardOutput();
        };
        for (int round = 0; round < 2; ++round) {
            QTRY_VERIFY2(netState().contains("_NET_WM_STATE_SKIP_TASKBAR"), netState().constData());
            QVERIFY2(netState().contains("_NET_WM_STATE_SKIP_PAGER"), netState().constData());
            QVERIFY2(netState().contains("_NET_WM_STATE_ABOVE"), netState().constData());
            window.hide();
            QTest::qWait(100);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }

    void showingDoesNotTakeTheFocus()
    {
        Scene scene;
        scene.probe.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&scene.probe));
        QVERIFY(scene.showAvatar(QPoint(300, 300)));
        // Give the window manager time to hand the focus over, if it were going to.
        QTest::qWait(300);
        QCOMPARE(QGuiApplication::focusWindow(), scene.probe.windowHandle());
        QVERIFY(!scene.window->isActiveWindow());
    }

    void clicksOnKeyPixelsPassThroughAndDragsOnTheHelmetMove()
    {
        Scene scene;
        const QPoint origin(300, 300);
        QVERIFY(scene.showAvatar(origin));
        const QImage frame = scene.avatar.paintedFrame();
        const auto key = findPixel(frame, true, 3, QPoint(20, 20));
        const auto helmet = findPixel(frame, false, 3, QPoint(130, 60));
        QVERIFY(key && helmet);

        // A click on the helmet goes to the avatar window; a click on a see-through pixel goes to
        // the window below. Events arrive in order, so once the second press has reached the probe
        // the first one would have, too.
        const QPoint onHelmet = origin + *helmet;
        const QPoint onKey = origin + *key;
        QVERIFY(xdotool({QStringLiteral("mousemove"), num(onHelmet.x()), num(onHelmet.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(xdotool({QStringLiteral("mousemove"), num(onKey.x()), num(onKey.y()), QStringLiteral("click"),
                         QStringLiteral("1")}));
        QTRY_COMPARE(scene.probe.presses, 1);
        QCOMPARE(scene.probe.lastPress, onKey);
        QCOMPARE(scene.window->GetAvatarPosition(), origin);

        // A drag that starts on the helmet moves the window with the pointer.
        QVERIFY(xdotool({QStringLiteral("mousemove"), num(onHelmet.x()), num(onHelmet.y()),
                         QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("mousemove"),
                         num(onHelmet.x() + 20), num(onHelmet.y() + 15), QStringLiteral("mousemove"),
                         num(onHelmet.x() + 60), num(onHelmet.y() + 45), QStringLiteral("mouseup"),
                         QStringLiteral("1")}));
        QTRY_COMPARE(scene.window->GetAvatarPosition(), origin + QPoint(60, 45));
        QVERIFY(!scene.window->isActiveWindow());

        // A drag that starts on a see-through pixel is the probe's, and the avatar stays put.
        const QPoint moved = origin + QPoint(60, 45);
        const QPoint keyNow = moved + *key;
        QVERIFY(xdotool({QStringLiteral("mousemove"), num(keyNow.x()), num(keyNow.y()),
                         QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("mousemove"),
                         num(keyNow.x() + 30), num(keyNow.y() + 30), QStringLiteral("mouseup"),
                         QStringLiteral("1")}));
        QTRY_COMPARE(scene.probe.presses, 2);
        QCOMPARE(scene.probe.lastPress, keyNow);
        QCOMPARE(scene.window->GetAvatarPosition(), moved);
    }

    // The window's shape is exactly the frame's pixels that are not the key colour, and it is
    // handed to the window system again only when that outline changes.
    void shapeFollowsTheOutline()
    {
        AvatarWidget avatar(QImage{});
        AvatarWindow window(&avatar);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.shapeUpdates() > 0);
        avatar.Stop();
        avatar.repaint();

        const auto matches = [&] {
            const QImage& f = avatar.paintedFrame();
            const QRegion shape = window.visibleShape();
            for (int y = 0; y < f.height(); ++y)
                for (int x = 0; x < f.width(); ++x)
                    if (shape.contains(QPoint(x, y)) != (f.pixel(x, y) != kKey))
                        return false;
            return true;
        };
        QVERIFY(matches());
        const int updates = window.shapeUpdates();
        for (int i = 0; i < 3; ++i)
            avatar.repaint();
        QCOMPARE(window.shapeUpdates(), updates);

        avatar.SetMode(AvatarMode::Speaking);
        avatar.repaint();
        QCOMPARE(window.shapeUpdates(), updates + 1);
        QVERIFY(matches());
        QVERIFY(window.visibleShape().contains(QPoint(130, 201))); // the middle bar
        avatar.SetMode(AvatarMode::Idle);
        avatar.repaint();
        QCOMPARE(window.shapeUpdates(), updates + 2);
        QVERIFY(!window.visibleShape().contains(QPoint(130, 201)));
    }

    void positionAndClosing()
    {
        AvatarWidget avatar;
        auto window = std::make_unique<AvatarWindow>(&avatar);
        QCOMPARE(window->GetAvatarPosition(), QPoint(0, 0));
        window->SetAvatarPosition(420, 380);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE(window->GetAvatarPosition(), QPoint(420, 380));
        window->SetAvatarPosition(0, 0);
        QTest::qWait(100);
        QCOMPARE(window->GetAvatarPosition(), QPoint(420, 380));
        window->SetAvatarPosition(600, 250);
        QTRY_COMPARE(window->GetAvatarPosition(), QPoint(600, 250));

        // Closing hides; the window and its avatar stay and show again in place.
        window->close();
        QVERIFY(window->isHidden());
        QVERIFY(!avatar.isAnimating());
        QCOMPARE(window->GetAvatarPosition(), QPoint(600, 250));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE(window->GetAvatarPosition(), QPoint(600, 250));

        // The avatar outlives its window.
        window.reset();
        QVERIFY(avatar.parent() == nullptr);
        avatar.SetMode(AvatarMode::Listening);
        QCOMPARE(avatar.drawFrame(260, 260).size(), QSize(260, 260));
    }
};

QTEST_MAIN(TstAvatar)
#include "tst_avatar.moc"
