// Draws the client's pictures: tray icons per presence, contact-tree icons, the tray animation
// frames, the popup's icon, close mark and background, the tool strip and the mail icon.
//   mirelo-make-artwork <assets folder>
// Every picture is drawn here from simple shapes; nothing is taken from elsewhere.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>
#include <functional>

namespace {

// The colours the pictures share. A slate figure stands for somebody who is logged in and visible,
// a grey one for somebody who is not, and the green, amber and red go into the presence mark.
const QColor kSlate(0x3E, 0x63, 0x9A);
const QColor kSlateLight(0x8F, 0xAE, 0xD8);
const QColor kGrey(0x9A, 0xA1, 0xAB);
const QColor kOnline(0x2E, 0xA0, 0x43);
const QColor kAway(0xF0, 0xA2, 0x1B);
const QColor kBusy(0xD9, 0x3F, 0x3A);

// The assets folder. main fills it from the first argument before anything is drawn, because
// save() puts it in front of every name it is given.
QString out;

// A new QImage holds whatever was in its memory, so it is cleared to transparent here. Whatever a
// shape leaves uncovered stays see-through in the PNG.
QImage canvas(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// The name may contain a subfolder such as "tray/tray0.png", which is created on demand. A failed
// write is reported on stderr and the run goes on with the next picture.
void save(const QImage& img, const QString& name) {
  const QString path = out + "/" + name;
  QDir().mkpath(QFileInfo(path).path());
  if (!img.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// Runs f on a transparent canvas and saves the result. The shapes are laid out in a 32-unit box
// and multiply their own coordinates by the second argument, the width over 32: 0.5 for a 16-pixel
// icon, 1 for 32 and 2 for 64. The height plays no part in the scale, so the 32-unit shapes expect
// a square picture.
void draw(int w, int h, const QString& name, const std::function<void(QPainter&, double)>& f) {
  QImage img = canvas(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  f(p, w / 32.0);
  // The painter has to let go of the image before it is written.
  p.end();
  save(img, name);
}

// A head and shoulders in a 32 x 32 box (scaled by s), in `body` with a darker rim.
void person(QPainter& p, double s, const QColor& body, bool hollow = false) {
  QLinearGradient g(0, 4 * s, 0, 30 * s);
  g.setColorAt(0, body.lighter(135));
  g.setColorAt(1, body);
  p.setPen(QPen(body.darker(140), 1.2 * s));
  // The pen set above stays the same for both forms, so a hollow figure keeps its coloured rim and
  // only loses its fill.
  p.setBrush(hollow ? QBrush(Qt::white) : QBrush(g));
  p.drawEllipse(QRectF(9 * s, 3 * s, 12 * s, 12 * s));
  // The figure is centred on x = 15 instead of 16, which leaves a little more room at the right
  // for the mark that badge() lays over it.
  QPainterPath shoulders;
  shoulders.moveTo(3.5 * s, 29 * s);
  shoulders.cubicTo(3.5 * s, 19 * s, 9 * s, 16.5 * s, 15 * s, 16.5 * s);
  shoulders.cubicTo(21 * s, 16.5 * s, 26.5 * s, 19 * s, 26.5 * s, 29 * s);
  shoulders.closeSubpath();
  p.drawPath(shoulders);
}

// The presence mark at the lower right: a filled dot with a white ring, and a sign inside.
enum class Sign { None, Clock, Minus, Cross };
// Call this after person(), since it paints over the figure's shoulder. The mark spans 19 to 31
// units, which is 9.5 to 15.5 pixels in a 16-pixel icon.
void badge(QPainter& p, double s, const QColor& c, Sign sign) {
  const QRectF r(19 * s, 19 * s, 12 * s, 12 * s);
  p.setPen(QPen(Qt::white, 1.6 * s));
  p.setBrush(c);
  p.drawEllipse(r);
  p.setPen(QPen(Qt::white, 1.6 * s, Qt::SolidLine, Qt::RoundCap));
  // The signs are drawn as offsets from the centre, (25, 25) in units, so they move along if the
  // rectangle is moved.
  const QPointF m = r.center();
  switch (sign) {
    case Sign::Clock:
      p.drawLine(m, m + QPointF(0, -3.4 * s));
      p.drawLine(m, m + QPointF(2.6 * s, 0));
      break;
    case Sign::Minus:
      p.drawLine(m + QPointF(-3 * s, 0), m + QPointF(3 * s, 0));
      break;
    case Sign::Cross:
      p.drawLine(m + QPointF(-2.3 * s, -2.3 * s), m + QPointF(2.3 * s, 2.3 * s));
      p.drawLine(m + QPointF(-2.3 * s, 2.3 * s), m + QPointF(2.3 * s, -2.3 * s));
      break;
    case Sign::None:
      break;
  }
}

// Draws up to three dots inside the bubble, at x = 10, 16 and 22 units. A fourth would land at 28,
// on the right edge. The dots are white, so they show only on a coloured bubble.
void speechBubble(QPainter& p, double s, const QColor& c, int dots) {
  QPainterPath b;
  b.addRoundedRect(QRectF(3 * s, 5 * s, 26 * s, 17 * s), 5 * s, 5 * s);
  QPainterPath tail;
  tail.moveTo(9 * s, 21 * s);
  tail.lineTo(7 * s, 28 * s);
  tail.lineTo(15 * s, 21 * s);
  tail.closeSubpath();
  // The tail starts at y = 21 and the body ends at 22, so the two overlap. Uniting them gives one
  // outline, where drawing them apart would leave a line across the joint.
  b = b.united(tail);
  QLinearGradient g(0, 5 * s, 0, 28 * s);
  g.setColorAt(0, c.lighter(130));
  g.setColorAt(1, c);
  p.setPen(QPen(c.darker(135), 1.2 * s));
  p.setBrush(g);
  p.drawPath(b);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  for (int i = 0; i < dots; ++i) p.drawEllipse(QPointF((10 + 6 * i) * s, 13.5 * s), 1.9 * s, 1.9 * s);
}

void envelope(QPainter& p, double s, const QColor& c, bool open = false) {
  const QRectF r(3 * s, 8 * s, 26 * s, 18 * s);
  p.setPen(QPen(c.darker(150), 1.2 * s));
  p.setBrush(c);
  p.drawRoundedRect(r, 2 * s, 2 * s);
  p.setPen(QPen(c.darker(170), 1.2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath flap;
  flap.moveTo(r.topLeft() + QPointF(1 * s, 1 * s));
  // The point of the flap lies at y = 19 when closed and at 16 when open, so the open form shows a
  // shallower V.
  flap.lineTo(r.center() + QPointF(0, open ? -1 * s : 2 * s));
  flap.lineTo(r.topRight() + QPointF(-1 * s, 1 * s));
  p.drawPath(flap);
}

// A building: the department.
void department(QPainter& p, double s, bool open) {
  const QColor wall = open ? QColor(0x4C, 0x7C, 0xC4) : QColor(0x5B, 0x87, 0xC7);
  p.setPen(QPen(wall.darker(150), 1.2 * s));
  QLinearGradient g(0, 6 * s, 0, 29 * s);
  g.setColorAt(0, wall.lighter(130));
  g.setColorAt(1, wall);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(6 * s, 5 * s, 20 * s, 24 * s), 1.5 * s, 1.5 * s);
  p.setPen(Qt::NoPen);
  // The open form has warm yellow windows and the closed one pale blue windows, which tells the
  // two apart even at 16 pixels.
  p.setBrush(open ? QColor(0xFF, 0xE3, 0x8A) : QColor(0xE8, 0xF0, 0xFB));
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      p.drawRect(QRectF((9 + 5.5 * col) * s, (8.5 + 5.5 * row) * s, 3.2 * s, 3.2 * s));
  p.setBrush(wall.darker(160));
  p.drawRect(QRectF(14 * s, 24 * s, 4 * s, 5 * s));
}

// Two people: a category (the view roots and the groups).
void category(QPainter& p, double s, bool open) {
  // The rear figure comes first so that the front one overlaps it. The offsets are multiplied by s
  // but the scale is not, because person() already applies s to its own coordinates. Each figure
  // has its own save and restore, otherwise the second would inherit the first one's shift and
  // scale.
  p.save();
  p.translate(7 * s, 1 * s);
  p.scale(0.72, 0.72);
  person(p, s, open ? kSlateLight : kGrey.lighter(110));
  p.restore();
  p.save();
  p.translate(-1 * s, 7 * s);
  p.scale(0.8, 0.8);
  person(p, s, open ? kSlate : kGrey);
  p.restore();
}

}  // namespace

int main(int argc, char** argv) {
  // Painting needs the application object, so it is created before any drawing.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirelo-make-artwork <assets folder>\n");
    return 2;
  }
  out = QString::fromLocal8Bit(argv[1]);

  // Tray icons by presence: 0 not logged in, 1 online, 2 away, 3 busy, 4 appears offline.
  struct Tray {
    QColor body;
    QColor mark;
    Sign sign;
    bool hollow;
  };
  // The position in this table is the number in the file name, so the order must match the list
  // above. Row 4 is the hollow one: a white figure with a grey rim.
  const Tray tray[] = {{kGrey, kGrey, Sign::Cross, false},
                       {kSlate, kOnline, Sign::None, false},
                       {kSlate, kAway, Sign::Clock, false},
                       {kSlate, kBusy, Sign::Minus, false},
                       {kGrey, kGrey.lighter(115), Sign::None, true}};
  for (int i = 0; i < 5; ++i)
    for (int size : {16, 32})
      draw(size, size, QString("tray/tray%1%2.png").arg(i).arg(size == 16 ? "" : "@2x"), [&](QPainter& p, double s) {
        person(p, s, tray[i].body, tray[i].hollow);
        badge(p, s, tray[i].mark, tray[i].sign);
      });

  // Contact tree: 2/3 department collapsed/expanded, 4/5 category expanded/collapsed,
  // 6 offline, 7 online, 8 away and the like, 9 busy and the like.
  for (int size : {16, 32}) {
    const QString suffix = size == 16 ? "" : "@2x";
    draw(size, size, "tree/tree2" + suffix + ".png", [](QPainter& p, double s) { department(p, s, false); });
    draw(size, size, "tree/tree3" + suffix + ".png", [](QPainter& p, double s) { department(p, s, true); });
    draw(size, size, "tree/tree4" + suffix + ".png", [](QPainter& p, double s) { category(p, s, true); });
    draw(size, size, "tree/tree5" + suffix + ".png", [](QPainter& p, double s) { category(p, s, false); });
    draw(size, size, "tree/tree6" + suffix + ".png", [](QPainter& p, double s) { person(p, s, kGrey); });
    draw(size, size, "tree/tree7" + suffix + ".png", [](QPainter& p, double s) {
      person(p, s, kSlate);
      badge(p, s, kOnline, Sign::None);
    });
    draw(size, size, "tree/tree8" + suffix + ".png", [](QPainter& p, double s) {
      person(p, s, kSlate);
      badge(p, s, kAway, Sign::Clock);
    });
    draw(size, size, "tree/tree9" + suffix + ".png", [](QPainter& p, double s) {
      person(p, s, kSlate);
      badge(p, s, kBusy, Sign::Minus);
    });
  }

  // Tray animations, four frames each: a message bubble that fills with dots and blinks, and an
  // envelope that pulses.
  const QColor bubble(0xF2, 0x8C, 0x28);
  // Frames 0, 1 and 2 show one, two and three dots. Frame 3 keeps three dots but is drawn at 35%
  // opacity, which makes the blink when the frames repeat.
  for (int f = 0; f < 4; ++f) {
    draw(32, 32, QString("alert/msg%1.png").arg(f), [&](QPainter& p, double s) {
      if (f == 3) p.setOpacity(0.35);
      speechBubble(p, s, bubble, f == 3 ? 3 : f + 1);
    });
    draw(32, 32, QString("alert/mb%1.png").arg(f), [&](QPainter& p, double s) {
      // One colour per frame, indexed by f. Frame 1 is the lightest and also has the open flap,
      // and frame 3 is darker and faded.
      const QColor c[] = {QColor(0xFF, 0xD8, 0x5A), QColor(0xFF, 0xE8, 0x9A), QColor(0xFF, 0xD8, 0x5A),
                          QColor(0xE8, 0xB8, 0x30)};
      if (f == 3) p.setOpacity(0.4);
      envelope(p, s, c[f], f == 1);
    });
  }

  // The popup: its icon, the close mark and the background (183 x 125, a light neutral surface
  // that the theme colour tints).
  draw(32, 32, "popup/icon.png", [&](QPainter& p, double s) { speechBubble(p, s, kSlate, 3); });
  // The scale is ignored here and the coordinates are plain pixels, since at 12 pixels wide the
  // factor would be 0.375.
  draw(12, 12, "popup/close.png", [](QPainter& p, double) {
    p.setPen(QPen(QColor(0x55, 0x55, 0x55), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3, 3), QPointF(9, 9));
    p.drawLine(QPointF(3, 9), QPointF(9, 3));
  });
  {
    // This format has no alpha and the image starts uninitialised, so the first fill has to cover
    // the whole area.
    QImage bg(183, 125, QImage::Format_RGB888);
    QPainter p(&bg);
    QLinearGradient g(0, 0, 0, 125);
    g.setColorAt(0, QColor(0xF7, 0xF7, 0xF7));
    g.setColorAt(1, QColor(0xE2, 0xE2, 0xE2));
    p.fillRect(bg.rect(), g);
    // A darker band over the top 24 rows, closed below by a light line in row 24.
    QLinearGradient band(0, 0, 0, 24);
    band.setColorAt(0, QColor(0xC8, 0xC8, 0xC8));
    band.setColorAt(1, QColor(0xDE, 0xDE, 0xDE));
    p.fillRect(QRect(0, 0, 183, 24), band);
    p.setPen(QColor(0xF0, 0xF0, 0xF0));
    p.drawLine(0, 24, 183, 24);
    p.end();
    QDir().mkpath(out + "/skin");
    // Written directly instead of through save(), so the format is named here and the folder has
    // to be made first.
    bg.save(out + "/skin/pw.bmp", "BMP");
  }

  // Chrome: the tool strip's background (stretched), the mail icon, the program's icon.
  {
    // The shading runs only from top to bottom, so eight columns are enough and stretching the
    // strip sideways does not change its look.
    QImage strip(8, 72, QImage::Format_RGB888);
    QPainter p(&strip);
    QLinearGradient g(0, 0, 0, 72);
    g.setColorAt(0, QColor(0xFA, 0xFA, 0xFA));
    g.setColorAt(0.55, QColor(0xE4, 0xE4, 0xE4));
    g.setColorAt(1, QColor(0xCC, 0xCC, 0xCC));
    p.fillRect(strip.rect(), g);
    p.end();
    save(strip, "chrome/strip.png");
  }
  for (int size : {16, 32})
    draw(size, size, QString("chrome/mail%1.png").arg(size == 16 ? "" : "@2x"),
         [](QPainter& p, double s) { envelope(p, s, QColor(0x98, 0x98, 0x98)); });
  draw(64, 64, "chrome/app.png", [&](QPainter& p, double s) {
    QLinearGradient g(0, 0, 0, 32 * s);
    g.setColorAt(0, kSlate.lighter(125));
    g.setColorAt(1, kSlate.darker(110));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(1 * s, 1 * s, 30 * s, 30 * s), 7 * s, 7 * s);
    p.save();
    p.translate(3 * s, 3 * s);
    p.scale(0.82, 0.82);
    // No dots are asked for, since white ones would vanish on a white bubble. They follow below in
    // slate, at the places the shift of 3 and the scale of 0.82 give: 3 + 0.82 * 10 = 11.2 for the
    // first. The restore also brings back the empty pen, so they get no outline.
    speechBubble(p, s, QColor(0xFF, 0xFF, 0xFF), 0);
    p.restore();
    p.setBrush(kSlate);
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF((11.2 + 4.9 * i) * s, 14 * s), 1.7 * s, 1.7 * s);
  });

  // With a second argument: a contact sheet of everything, three times enlarged, for review.
  if (argc > 2) {
    QStringList files;
    // Lists what is in the folders, so PNGs left from earlier runs appear too. The popup
    // background is a BMP in another folder and is added separately below.
    for (const char* d : {"tray", "tree", "alert", "popup", "chrome"})
      for (const QString& f : QDir(out + "/" + d).entryList({"*.png"}, QDir::Files, QDir::Name))
        files << out + "/" + d + "/" + f;
    // Twelve cells of 100 pixels in a row, with the row count rounded up: 25 files give (25 + 11)
    // / 12 = 3 rows. The extra 400 pixels hold the popup background at twice its size.
    QImage sheet(12 * 100, ((files.size() + 11) / 12) * 100 + 400, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (int i = 0; i < files.size(); ++i) {
      const QImage img(files[i]);
      // Fits the picture into 96 pixels but never beyond three times its size: 16 becomes 48, 32
      // becomes 96, and 64 is held at 96.
      const QSize sz = img.size().scaled(96, 96, Qt::KeepAspectRatio).boundedTo(img.size() * 3);
      p.drawImage(QRect(QPoint((i % 12) * 100 + 2, (i / 12) * 100 + 2), sz), img);
    }
    p.drawImage(QRect(QPoint(2, ((files.size() + 11) / 12) * 100 + 10), QSize(366, 250)), QImage(out + "/skin/pw.bmp"));
    p.end();
    sheet.save(QString::fromLocal8Bit(argv[2]));
  }
  return 0;
}
