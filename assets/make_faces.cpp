// Draws the conversation pictures: the 70 faces (face/<n>.gif, 19 x 19, transparent), the face
// grid (pic/Faces.bmp, 302 x 212: 10 columns and 7 rows of 30-pixel cells, face n's 19 x 19
// square at (6 + 30 col, 6 + 30 row)), and the six chat backgrounds (back/<n>.jpg) with their
// 120 x 53 thumbnails (back/thumb<n>.jpg), and the six 32 x 32 pictures of the file transfer,
// audio and video fragments (images/File.gif, Audio.gif, Video.gif, and the *Close.gif ones shown
// once the transfer or call has ended: the same picture greyed, with a red cross).
//   mirelo-make-faces <assets folder>
// Every picture is drawn here from simple shapes; nothing is taken from elsewhere. Qt writes no
// GIF, so a small encoder of our own (LZW, one frame, one transparent index) is below.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// The assets folder, set once by main before the first save() and read only there.
QString out;

// ---------------------------------------------------------------------------------------------
// GIF writer

class BitWriter {
 public:
  // Appends a code, lowest bit first, as GIF wants it. Fewer than 8 bits are left over between
  // calls and codes are at most 12 bits wide, so the 32-bit accumulator cannot overflow. The code
  // must fit in the given number of bits, or it would spill into the next one.
  void put(int code, int bits) {
    acc_ |= static_cast<quint32>(code) << n_;
    n_ += bits;
    while (n_ >= 8) {
      bytes_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  // Writes out the last partial byte, padded with zero bits. Call it once, after the final code,
  // because the padding would sit in the middle of the stream if more codes followed.
  QByteArray finish() {
    if (n_ > 0) bytes_.push_back(static_cast<char>(acc_ & 0xFF));
    acc_ = 0;
    n_ = 0;
    return bytes_;
  }

 private:
  // Complete bytes so far. The bits that do not yet fill a byte wait in acc_, and n_ says how many
  // there are.
  QByteArray bytes_;
  quint32 acc_ = 0;
  int n_ = 0;
};

// Compresses colour indices the GIF way. The table of known runs is built while coding, and the
// reader rebuilds the same table, so nothing but codes is stored. There must be at least one
// pixel, and each index must be below 1 << minCodeSize. A single pixel of index 0 with minCodeSize
// 2 gives the codes 4, 0, 5 at three bits each, which pack into the bytes 0x44 0x01.
QByteArray lzw(const std::vector<quint8>& px, int minCodeSize) {
  // The two codes right after the colour values are reserved: with minCodeSize 2 the colours are 0
  // to 3, clear is 4 and end is 5. New runs therefore start at 6.
  const int clear = 1 << minCodeSize, eoi = clear + 1;
  BitWriter w;
  // Maps a known run plus one more pixel to the code of the longer run. The key holds the run's
  // code above the low 8 bits and the pixel in them, so two different pairs cannot collide.
  std::map<quint32, int> dict;
  int size = minCodeSize + 1, next = eoi + 1;
  w.put(clear, size);
  int prefix = px[0];
  for (size_t i = 1; i < px.size(); ++i) {
    const quint32 key = (static_cast<quint32>(prefix) << 8) | px[i];
    // The longer run is already known, so it becomes the prefix and nothing is written yet. Codes
    // go out only when a run stops matching.
    if (auto it = dict.find(key); it != dict.end()) {
      prefix = it->second;
      continue;
    }
    // The code goes out at the current width before the new run is entered. With minCodeSize 2,
    // the width grows from 3 to 4 bits once code 8 has been assigned and next is 9.
    w.put(prefix, size);
    dict[key] = next++;
    // The reader adds its entries one code later than we do, so it widens one code later too.
    if (next == (1 << size) + 1 && size < 12) ++size;
    // GIF codes end at 4095. When the table is full, a clear code tells the reader to forget its
    // table, and this side goes back to its starting state at the same moment. The clear code
    // itself still uses the old width.
    if (next == 4096) {
      w.put(clear, size);
      dict.clear();
      size = minCodeSize + 1;
      next = eoi + 1;
    }
    // The pixel that broke the run is not lost: it starts the next one.
    prefix = px[i];
  }
  // The last run is still pending when the pixels end, so it is written before the end code.
  w.put(prefix, size);
  w.put(eoi, size);
  return w.finish();
}

// Writes a 16-bit value low byte first, the order GIF uses for sizes and positions: 302 becomes
// 0x2E 0x01.
void le16(QByteArray& b, int v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Index 0 is transparent (pixels under half opacity); the others are the picture's colours,
// made coarser bit by bit until at most 255 remain.
bool writeGif(const QImage& src, const QString& path) {
  // This format has plain, not premultiplied, colours. Soft edge pixels therefore keep their true
  // colour when they are made opaque below.
  const QImage img = src.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width(), h = img.height();
  std::vector<quint8> idx(static_cast<size_t>(w) * h);
  QVector<QRgb> palette;
  // Each round starts over with one more low bit cleared in every channel. With drop = 2 the mask
  // is 0xFC, so the values 0x50 to 0x53 all become 0x50 and share one entry. The first round keeps
  // the exact colours.
  for (int drop = 0; drop <= 5; ++drop) {
    const quint32 mask = (0xFFu << drop) & 0xFFu;
    QHash<QRgb, int> colours;
    // Entry 0 is taken by the transparent index, so real colours start at 1. Its white is just a
    // filler value.
    palette = {qRgb(255, 255, 255)};
    bool fits = true;
    for (int y = 0; y < h && fits; ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < w; ++x) {
        const QRgb p = line[x];
        // GIF pixels are either see-through or solid, so half opacity is the dividing line. A
        // pixel that counts as solid loses the rest of its transparency.
        if (qAlpha(p) < 128) {
          idx[static_cast<size_t>(y) * w + x] = 0;
          continue;
        }
        const QRgb c = qRgb(qRed(p) & mask, qGreen(p) & mask, qBlue(p) & mask);
        auto it = colours.find(c);
        if (it == colours.end()) {
          // An index has to fit in one byte. A 257th entry ends this round, and the next one tries
          // a coarser mask.
          if (palette.size() == 256) {
            fits = false;
            break;
          }
          it = colours.insert(c, palette.size());
          palette.push_back(c);
        }
        idx[static_cast<size_t>(y) * w + x] = static_cast<quint8>(*it);
      }
    }
    if (fits) break;
  }
  // The colour table's length must be a power of two, at least 2. Twenty entries need bits = 5, a
  // table of 32.
  int bits = 1;
  while ((1 << bits) < palette.size()) ++bits;
  QByteArray b("GIF89a");
  le16(b, w);
  le16(b, h);
  // The top bit announces a global colour table, and the low three bits hold its size as bits - 1.
  // With bits = 5 the byte is 0x80 + 0x40 + 0x04 = 0xC4.
  b.push_back(static_cast<char>(0x80 | ((bits - 1) << 4) | (bits - 1)));
  b.push_back('\0');  // background index
  b.push_back('\0');  // aspect
  // The full power of two has to be written, so unused places are filled with black. No pixel
  // refers to them.
  for (int i = 0; i < (1 << bits); ++i) {
    const QRgb c = i < palette.size() ? palette[i] : 0;
    b.push_back(static_cast<char>(qRed(c)));
    b.push_back(static_cast<char>(qGreen(c)));
    b.push_back(static_cast<char>(qBlue(c)));
  }
  // Graphic control: index 0 transparent.
  b.append("\x21\xF9\x04\x01\x00\x00\x00\x00", 8);
  // The image block: a separator, the position 0, 0, the full size, and a zero byte for no local
  // colour table and no interlacing.
  b.push_back('\x2C');
  le16(b, 0);
  le16(b, 0);
  le16(b, w);
  le16(b, h);
  b.push_back('\0');
  // The format does not allow a code size below 2, even when the table has only two colours.
  const int minCode = std::max(2, bits);
  b.push_back(static_cast<char>(minCode));
  const QByteArray data = lzw(idx, minCode);
  // The data is cut into blocks with a length byte in front, so a block holds at most 255 bytes.
  // For 300 bytes there are two, of 255 and 45. The zero byte after the loop ends the list, and
  // 0x3B ends the file.
  for (qsizetype i = 0; i < data.size(); i += 255) {
    const QByteArray part = data.mid(i, 255);
    b.push_back(static_cast<char>(part.size()));
    b.append(part);
  }
  b.push_back('\0');
  b.push_back('\x3B');
  QFile f(path);
  // Reports success only if the file opened and took every byte.
  return f.open(QIODevice::WriteOnly) && f.write(b) == b.size();
}

// ---------------------------------------------------------------------------------------------
// Faces: drawn in a 19 x 19 unit box at 4x, then scaled down smoothly.

constexpr int kUp = 4;
using Draw = std::function<void(QPainter&)>;

// Runs one drawing on a 76 x 76 transparent canvas and shrinks it. The painter is scaled, so the
// drawings use units from 0 to 19 and never deal with pixels; whatever reaches outside the box is
// cut off.
QImage face(const Draw& f) {
  QImage big(19 * kUp, 19 * kUp, QImage::Format_ARGB32_Premultiplied);
  big.fill(Qt::transparent);
  QPainter p(&big);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(kUp, kUp);
  f(p);
  p.end();
  return big.scaled(19, 19, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

const QColor kInk(0x4A, 0x30, 0x10);
const QColor kYellow(0xFF, 0xD2, 0x3C);

// Round caps and joins keep the short strokes soft after shrinking. Widths are in the drawing's
// own units, so 1.0 comes out about one pixel wide in the final picture.
QPen pen(const QColor& c, double w = 1.0) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// The base of most faces, so it must be drawn before the eyes and mouth. The light spot lies up
// and to the left of the centre, and the rim is a darker shade of the fill, so a different fill
// colours the whole head.
void head(QPainter& p, QColor fill = kYellow, QRectF r = QRectF(1, 1, 17, 17)) {
  QRadialGradient g(r.center() - QPointF(2.5, 3), r.width() * 0.75);
  g.setColorAt(0, fill.lighter(130));
  g.setColorAt(1, fill);
  p.setPen(pen(fill.darker(190), 0.9));
  p.setBrush(g);
  p.drawEllipse(r);
}
// Both eyes lie 2.9 units from the middle line x = 9.5. They are a little taller than wide: the
// default r = 1.25 gives radii of about 1.06 and 1.44. Callers pass another y when the head sits
// lower.
void dotEyes(QPainter& p, double y = 7.2, double r = 1.25) {
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  p.drawEllipse(QPointF(6.6, y), r * 0.85, r * 1.15);
  p.drawEllipse(QPointF(12.4, y), r * 0.85, r * 1.15);
}
// Angles are in degrees, counted anticlockwise from three o'clock, and Qt wants sixteenths of a
// degree. A start of 200 with a span of 140 covers the bottom of the ellipse and curves like a
// smile; 20 with 140 covers the top and curves the other way.
void arc(QPainter& p, QRectF r, int startDeg, int spanDeg, const QColor& c = kInk, double w = 1.1) {
  p.setPen(pen(c, w));
  p.setBrush(Qt::NoBrush);
  p.drawArc(r, startDeg * 16, spanDeg * 16);
}
void smile(QPainter& p) { arc(p, QRectF(5, 6.5, 9, 7.5), 200, 140); }
void frown(QPainter& p) { arc(p, QRectF(5.5, 11.5, 8, 6), 30, 120); }
void line(QPainter& p, QPointF a, QPointF b, const QColor& c = kInk, double w = 1.1) {
  p.setPen(pen(c, w));
  p.drawLine(a, b);
}
// Transparent as the edge colour means no outline at all, here and in ellipse() and rect(). The
// shape is closed by Qt, so the first point is not repeated. These helpers leave their pen and
// brush set, so code that draws directly afterwards has to set its own.
void poly(QPainter& p, std::initializer_list<QPointF> pts, const QColor& fill, const QColor& edge, double w = 0.8) {
  p.setPen(edge == Qt::transparent ? QPen(Qt::NoPen) : pen(edge, w));
  p.setBrush(fill);
  p.drawPolygon(QPolygonF(QList<QPointF>(pts)));
}
// A transparent fill with an edge colour gives a ring, which is how the halo, the ribbon loops and
// the cup's handle are made.
void ellipse(QPainter& p, QRectF r, const QColor& fill, const QColor& edge = Qt::transparent, double w = 0.8) {
  p.setPen(edge == Qt::transparent ? QPen(Qt::NoPen) : pen(edge, w));
  p.setBrush(fill);
  p.drawEllipse(r);
}
// Takes a brush instead of a colour so that a gradient can be passed as the fill, as the two
// screens do. A radius of 0 gives square corners.
void rect(QPainter& p, QRectF r, const QBrush& fill, const QColor& edge = Qt::transparent, double radius = 0, double w = 0.8) {
  p.setPen(edge == Qt::transparent ? QPen(Qt::NoPen) : pen(edge, w));
  p.setBrush(fill);
  p.drawRoundedRect(r, radius, radius);
}
void heartPath(QPainterPath& h, double cx, double top, double s) {
  h.moveTo(cx, top + 3 * s);
  h.cubicTo(cx - 1 * s, top, cx - 8 * s, top - 0.5 * s, cx - 7.5 * s, top + 5 * s);
  h.cubicTo(cx - 7 * s, top + 9 * s, cx - 2 * s, top + 11 * s, cx, top + 13.5 * s);
  h.cubicTo(cx + 2 * s, top + 11 * s, cx + 7 * s, top + 9 * s, cx + 7.5 * s, top + 5 * s);
  h.cubicTo(cx + 8 * s, top - 0.5 * s, cx + 1 * s, top, cx, top + 3 * s);
}
// Only the thumbs-up hand is described. For thumbs down the painter is turned by 180 degrees about
// the middle of the box, so a point (x, y) lands at (19 - x, 19 - y). The cuff therefore changes
// sides as well.
void thumb(QPainter& p, bool up) {
  p.save();
  if (!up) {
    p.translate(19, 19);
    p.rotate(180);
  }
  const QColor skin(0xF6, 0xC2, 0x8B);
  rect(p, QRectF(2.5, 8.5, 4, 8.5), QColor(0x3D, 0x6F, 0xC4), QColor(0x24, 0x47, 0x86), 0.8);
  QPainterPath h;
  h.moveTo(7, 9);
  h.lineTo(9.5, 3.5);
  h.cubicTo(10.5, 1.2, 13, 2.2, 12.2, 4.8);
  h.lineTo(11.5, 7.5);
  h.lineTo(15.5, 7.5);
  h.cubicTo(17.5, 7.5, 17.5, 10, 16, 10.3);
  h.cubicTo(17.3, 11, 16.8, 13, 15.5, 13);
  h.cubicTo(16.5, 13.8, 15.8, 15.6, 14.6, 15.6);
  h.cubicTo(15.2, 16.5, 14.5, 17.5, 13.5, 17.5);
  h.lineTo(7, 17.5);
  h.closeSubpath();
  p.setPen(pen(QColor(0xA8, 0x6A, 0x32), 0.8));
  p.setBrush(skin);
  p.drawPath(h);
  p.restore();
}
// Draws a letter Z as one stroke, with its upper left corner at (x, y) and sides of length s.
// Drawing it as a line keeps it independent of fonts.
void zz(QPainter& p, double x, double y, double s) {
  p.setPen(pen(QColor(0x3D, 0x6F, 0xC4), 0.8));
  p.drawPolyline(QPolygonF({QPointF(x, y), QPointF(x + s, y), QPointF(x, y + s), QPointF(x + s, y + s)}));
}

// Returns the drawings in face order: entry n - 1 is face n, and that number becomes the file name
// and the cell in the grid. Adding, removing or swapping an entry renumbers the ones after it. The
// drawings run only after this function has returned, so they take its local colours by value;
// capturing them by reference would leave them dangling.
std::vector<Draw> faces() {
  const QColor red(0xD9, 0x2B, 0x2B), white(Qt::white), pink(0xF0, 0x6E, 0x8C), blue(0x3D, 0x8B, 0xE0);
  const QColor green(0x3C, 0xA0, 0x3C), grey(0x8C, 0x8C, 0x8C), dark(0x30, 0x30, 0x30), gold(0xF2, 0xB5, 0x16);
  std::vector<Draw> v;
  // 1 :) smile
  v.push_back([](QPainter& p) { head(p); dotEyes(p); smile(p); });
  // 2 :d grin
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    // The mouth is a straight upper edge closed by one curve below it. The thin line added
    // afterwards marks the teeth.
    QPainterPath m;
    m.moveTo(4.8, 10.5);
    m.lineTo(14.2, 10.5);
    m.cubicTo(14, 17, 5, 17, 4.8, 10.5);
    p.setPen(pen(kInk, 0.9));
    p.setBrush(white);
    p.drawPath(m);
    line(p, QPointF(5.2, 12), QPointF(13.8, 12), kInk, 0.5);
  });
  // 3 ;) wink
  v.push_back([](QPainter& p) {
    head(p);
    ellipse(p, QRectF(5.5, 5.8, 2.2, 2.8), kInk);
    // The winking eye uses the same angles as a smile, so the lid bows downwards.
    arc(p, QRectF(10.8, 6, 3.4, 2.8), 200, 140);
    smile(p);
  });
  // 4 :o surprised
  v.push_back([=](QPainter& p) {
    head(p);
    ellipse(p, QRectF(5, 4.8, 3.2, 4), white, kInk);
    ellipse(p, QRectF(10.8, 4.8, 3.2, 4), white, kInk);
    ellipse(p, QRectF(6, 6, 1.4, 1.8), kInk);
    ellipse(p, QRectF(11.8, 6, 1.4, 1.8), kInk);
    ellipse(p, QRectF(7.6, 10.6, 3.8, 4.6), QColor(0x7A, 0x2E, 0x1A), kInk);
  });
  // 5 :p tongue
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    // The tongue comes before the mouth line, so the line runs across its upper end.
    ellipse(p, QRectF(8.2, 11, 4, 5), pink, QColor(0xB0, 0x3A, 0x55));
    line(p, QPointF(5.5, 11.5), QPointF(13.5, 11.5));
  });
  // 6 (h) hot (shades)
  v.push_back([=](QPainter& p) {
    head(p);
    // The bar goes first and the two lenses cover it, which leaves it visible only at the temples
    // and the bridge.
    line(p, QPointF(3, 6.5), QPointF(16, 6.5), dark, 0.9);
    rect(p, QRectF(4, 6, 5, 3.2), dark, Qt::transparent, 1.2);
    rect(p, QRectF(10, 6, 5, 3.2), dark, Qt::transparent, 1.2);
    line(p, QPointF(5, 6.8), QPointF(6.5, 6.8), QColor(0x90, 0x90, 0x90), 0.6);
    smile(p);
  });
  // 7 :@ angry
  v.push_back([=](QPainter& p) {
    head(p, QColor(0xF0, 0x5A, 0x32));
    line(p, QPointF(4.5, 5), QPointF(8, 6.8));
    line(p, QPointF(14.5, 5), QPointF(11, 6.8));
    // The eyes are lower and smaller than usual, to leave room for the slanted brows above them.
    dotEyes(p, 8.2, 1.1);
    frown(p);
  });
  // 8 :s confused
  v.push_back([](QPainter& p) {
    head(p);
    dotEyes(p);
    QPainterPath m;
    m.moveTo(5, 13);
    m.cubicTo(7, 11, 8, 15, 9.5, 13);
    m.cubicTo(11, 11, 12, 15, 14, 12.5);
    p.setPen(pen(kInk, 1.1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(m);
  });
  // 9 :$ embarrassed
  v.push_back([](QPainter& p) {
    head(p);
    arc(p, QRectF(5, 6.5, 3.2, 2.4), 200, 140);
    arc(p, QRectF(10.8, 6.5, 3.2, 2.4), 200, 140);
    // The blush is slightly transparent, so the head's shading shows through.
    ellipse(p, QRectF(2.8, 9.5, 3.6, 2.4), QColor(0xF2, 0x7A, 0x7A, 200));
    ellipse(p, QRectF(12.6, 9.5, 3.6, 2.4), QColor(0xF2, 0x7A, 0x7A, 200));
    line(p, QPointF(8, 13.5), QPointF(11, 13.5));
  });
  // 10 :( sad
  v.push_back([](QPainter& p) { head(p); dotEyes(p); frown(p); });
  // 11 :'( crying
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    frown(p);
    // A tear hanging below the left eye: two curves from the point at the top down to the round
    // bottom and back.
    QPainterPath t;
    t.moveTo(5, 9.2);
    t.cubicTo(4, 11, 3.5, 12.5, 5, 12.8);
    t.cubicTo(6.5, 12.5, 6, 11, 5, 9.2);
    p.setPen(pen(QColor(0x1F, 0x5F, 0xB0), 0.5));
    p.setBrush(QColor(0x6F, 0xB8, 0xF5));
    p.drawPath(t);
  });
  // 12 :| disappointed
  v.push_back([](QPainter& p) {
    head(p);
    dotEyes(p);
    line(p, QPointF(4.8, 5.2), QPointF(8, 4.8), kInk, 0.8);
    line(p, QPointF(14.2, 5.2), QPointF(11, 4.8), kInk, 0.8);
    line(p, QPointF(6, 13), QPointF(13, 13));
  });
  // 13 (a) angel
  v.push_back([=](QPainter& p) {
    // The head is smaller and starts at y = 3 to make room for the halo. The eyes and the mouth
    // are moved down to match.
    head(p, kYellow, QRectF(1.5, 3, 16, 15.5));
    ellipse(p, QRectF(4, 0.4, 11, 3), Qt::transparent, QColor(0xF5, 0xC2, 0x10), 1.2);
    dotEyes(p, 9);
    arc(p, QRectF(5.5, 8.5, 8, 6.5), 200, 140);
  });
  // 14 Bo| gritted teeth
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    rect(p, QRectF(5, 10.8, 9, 4), white, kInk, 1);
    line(p, QPointF(5, 12.8), QPointF(14, 12.8), kInk, 0.5);
    for (double x : {7.2, 9.5, 11.8}) line(p, QPointF(x, 10.8), QPointF(x, 14.8), kInk, 0.5);
  });
  // 15 B-| nerd
  v.push_back([=](QPainter& p) {
    head(p);
    // The glasses are partly transparent white, so the head stays visible through them. The pupils
    // are drawn later and therefore stay sharp.
    ellipse(p, QRectF(3.6, 5, 5, 4.6), QColor(255, 255, 255, 170), dark, 0.9);
    ellipse(p, QRectF(10.4, 5, 5, 4.6), QColor(255, 255, 255, 170), dark, 0.9);
    line(p, QPointF(8.6, 7), QPointF(10.4, 7), dark, 0.8);
    ellipse(p, QRectF(5.5, 6.5, 1.4, 1.6), kInk);
    ellipse(p, QRectF(12.3, 6.5, 1.4, 1.6), kInk);
    arc(p, QRectF(7, 10, 5, 4), 200, 140);
    rect(p, QRectF(8.4, 13.1, 1.1, 1.3), white, kInk, 0, 0.3);
    rect(p, QRectF(9.5, 13.1, 1.1, 1.3), white, kInk, 0, 0.3);
  });
  // 16 +o( sick
  v.push_back([=](QPainter& p) {
    head(p, QColor(0xA8, 0xD0, 0x5A));
    arc(p, QRectF(5, 6, 3.2, 2.4), 20, 140);
    arc(p, QRectF(10.8, 6, 3.2, 2.4), 20, 140);
    QPainterPath m;
    m.moveTo(5, 13);
    m.cubicTo(6.5, 11.5, 7.5, 14.5, 9.5, 13);
    m.cubicTo(11.5, 11.5, 12.5, 14.5, 14, 13);
    p.setPen(pen(QColor(0x2E, 0x4A, 0x10), 1.1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(m);
  });
  // 17 :b party
  v.push_back([=](QPainter& p) {
    head(p, kYellow, QRectF(1.5, 3, 16, 15.5));
    // The hat covers the upper edge of the lowered head, so it has to come after head().
    poly(p, {QPointF(6, 4.5), QPointF(10.5, -0.2), QPointF(12.5, 5)}, QColor(0xE0, 0x3C, 0x8C), QColor(0x90, 0x1E, 0x58), 0.6);
    ellipse(p, QRectF(9.6, -0.6, 2, 2), QColor(0x3C, 0xC8, 0xF0));
    dotEyes(p, 9);
    arc(p, QRectF(5.5, 8.5, 8, 6.5), 200, 140);
  });
  // 18 |-) sleepy
  v.push_back([](QPainter& p) {
    head(p);
    arc(p, QRectF(4.8, 6, 3.6, 2.6), 200, 140);
    arc(p, QRectF(10.6, 6, 3.6, 2.6), 200, 140);
    ellipse(p, QRectF(8.2, 11.5, 2.6, 2.6), QColor(0x7A, 0x2E, 0x1A));
    zz(p, 13.6, 0.8, 2.8);
  });
  // 19 *-) thinking
  v.push_back([=](QPainter& p) {
    head(p);
    ellipse(p, QRectF(5.8, 5.2, 1.7, 2.3), kInk);
    ellipse(p, QRectF(11.6, 5.2, 1.7, 2.3), kInk);
    line(p, QPointF(10.5, 3.6), QPointF(13.8, 3.0), kInk, 0.8);
    line(p, QPointF(7, 13.2), QPointF(12, 12.2));
    ellipse(p, QRectF(14.5, 13.5, 2, 2), white, grey, 0.5);
    ellipse(p, QRectF(16.4, 11.2, 2.4, 2.4), white, grey, 0.5);
  });
  // 20 :-# keep a secret (zipped)
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    line(p, QPointF(5, 12.5), QPointF(14, 12.5), grey, 1.2);
    // The zip's teeth stand at x = 5.8, 7.4, 9, 10.6, 12.2 and 13.8, six in all across the grey
    // line.
    for (double x = 5.8; x < 14; x += 1.6) line(p, QPointF(x, 11.4), QPointF(x, 13.6), dark, 0.5);
  });
  // 21 :-* whisper
  v.push_back([=](QPainter& p) {
    head(p);
    dotEyes(p);
    ellipse(p, QRectF(8.6, 11.2, 2.4, 2.6), QColor(0xC0, 0x30, 0x40));
    p.setPen(pen(blue, 0.6));
    p.setBrush(Qt::NoBrush);
    // Two arcs from -60 to 60 degrees open away from the mouth like sound waves. The second
    // rectangle is larger, so its arc lies further out.
    p.drawArc(QRectF(13.5, 9.5, 3, 5), -60 * 16, 120 * 16);
    p.drawArc(QRectF(13.5, 8, 5, 8), -60 * 16, 120 * 16);
  });
  // 22 ^o) sarcastic
  v.push_back([](QPainter& p) {
    head(p);
    arc(p, QRectF(4.5, 3.4, 4, 3), 20, 140, kInk, 0.8);
    line(p, QPointF(10.8, 5.6), QPointF(14.2, 5.6), kInk, 0.8);
    dotEyes(p);
    arc(p, QRectF(8, 9, 6, 5), 250, 110);
  });
  // 23 B-) rolling eyes
  v.push_back([=](QPainter& p) {
    head(p);
    ellipse(p, QRectF(4.8, 4.8, 3.4, 4), white, kInk, 0.6);
    ellipse(p, QRectF(10.8, 4.8, 3.4, 4), white, kInk, 0.6);
    // The pupils touch the upper edge of the whites, which makes the eyes look upwards.
    ellipse(p, QRectF(5.7, 4.9, 1.6, 1.7), kInk);
    ellipse(p, QRectF(11.7, 4.9, 1.6, 1.7), kInk);
    arc(p, QRectF(7, 10.5, 6, 4), 200, 120);
  });
  // 24 (6) devil
  v.push_back([=](QPainter& p) {
    head(p, QColor(0xE0, 0x3A, 0x2A), QRectF(1.5, 3, 16, 15.5));
    // The horns are drawn over the lowered head, one the mirror image of the other about x = 9.5.
    poly(p, {QPointF(3.2, 6.5), QPointF(2.5, 0.8), QPointF(6.5, 4.2)}, QColor(0xA0, 0x10, 0x10), Qt::transparent);
    poly(p, {QPointF(15.8, 6.5), QPointF(16.5, 0.8), QPointF(12.5, 4.2)}, QColor(0xA0, 0x10, 0x10), Qt::transparent);
    line(p, QPointF(5, 7.5), QPointF(8, 8.6), dark, 0.9);
    line(p, QPointF(14, 7.5), QPointF(11, 8.6), dark, 0.9);
    dotEyes(p, 10, 1);
    arc(p, QRectF(5, 8.5, 9, 7), 200, 140, dark, 1.1);
  });
  // 25 :^) don't know
  v.push_back([=](QPainter& p) {
    head(p);
    arc(p, QRectF(4.8, 3.2, 3.6, 2.6), 20, 140, kInk, 0.8);
    arc(p, QRectF(10.6, 3.2, 3.6, 2.6), 20, 140, kInk, 0.8);
    dotEyes(p);
    line(p, QPointF(6.5, 13), QPointF(12.5, 13));
    QFont f;
    // The size is in drawing units: 7 becomes 28 pixels on the enlarged canvas before it is
    // shrunk. The font family is left to the system, so the exact shape of the sign can differ
    // between machines.
    f.setPixelSize(7);
    f.setBold(true);
    p.setFont(f);
    p.setPen(blue);
    p.drawText(QRectF(13, 8.5, 6, 9), Qt::AlignCenter, QStringLiteral("?"));
  });
  // 26 (v) television
  v.push_back([=](QPainter& p) {
    line(p, QPointF(9.5, 4.5), QPointF(6, 0.8), dark, 0.8);
    line(p, QPointF(9.5, 4.5), QPointF(13, 0.8), dark, 0.8);
    rect(p, QRectF(1, 4.5, 17, 12), QColor(0x6E, 0x5A, 0x46), dark, 1.5);
    QLinearGradient g(0, 6, 0, 15);
    g.setColorAt(0, QColor(0x9C, 0xD6, 0xFF));
    g.setColorAt(1, QColor(0x2F, 0x7C, 0xD0));
    rect(p, QRectF(2.8, 6, 10.5, 9), g, Qt::transparent, 1.5);
    ellipse(p, QRectF(14.5, 7, 2.2, 2.2), QColor(0xE0, 0xC0, 0x80));
    ellipse(p, QRectF(14.5, 11, 2.2, 2.2), QColor(0xE0, 0xC0, 0x80));
    line(p, QPointF(4, 17), QPointF(4, 18.5), dark);
    line(p, QPointF(15, 17), QPointF(15, 18.5), dark);
  });
  // 27 (@) cat
  v.push_back([=](QPainter& p) {
    const QColor fur(0xF0, 0x9A, 0x40);
    // The ears come before the head, which covers their inner ends. The dog below does it the
    // other way round, so its ears hang over the sides of the head.
    poly(p, {QPointF(2, 1), QPointF(8, 5), QPointF(3, 9)}, fur, fur.darker(170));
    poly(p, {QPointF(17, 1), QPointF(11, 5), QPointF(16, 9)}, fur, fur.darker(170));
    head(p, fur, QRectF(1.5, 3, 16, 15));
    ellipse(p, QRectF(5, 7.5, 2.4, 3), QColor(0x50, 0xA0, 0x30));
    ellipse(p, QRectF(11.6, 7.5, 2.4, 3), QColor(0x50, 0xA0, 0x30));
    poly(p, {QPointF(8.5, 11.5), QPointF(10.5, 11.5), QPointF(9.5, 12.8)}, pink, Qt::transparent);
    // The sign mirrors the whiskers about the middle line: -1 draws them from x = 7 to 1.5, and 1
    // from 12 to 17.5.
    for (int s : {-1, 1}) {
      line(p, QPointF(9.5 + s * 2.5, 13), QPointF(9.5 + s * 8, 12), dark, 0.4);
      line(p, QPointF(9.5 + s * 2.5, 13.8), QPointF(9.5 + s * 8, 14.6), dark, 0.4);
    }
  });
  // 28 (&) dog
  v.push_back([=](QPainter& p) {
    const QColor fur(0xC8, 0x8A, 0x50), ear(0x7A, 0x4A, 0x24);
    head(p, fur, QRectF(2.5, 2, 14, 15.5));
    ellipse(p, QRectF(0.2, 3, 4.4, 10), ear);
    ellipse(p, QRectF(14.4, 3, 4.4, 10), ear);
    ellipse(p, QRectF(5.5, 10, 8, 6.5), QColor(0xF2, 0xDC, 0xB8));
    dotEyes(p, 7.5, 1.1);
    ellipse(p, QRectF(8, 10.4, 3, 2.2), dark);
    arc(p, QRectF(7.2, 11.6, 4.6, 3.4), 200, 140, dark, 0.7);
  });
  // 29 (sn) snail
  v.push_back([=](QPainter& p) {
    QPainterPath body;
    body.moveTo(1, 16.5);
    body.lineTo(15, 16.5);
    body.cubicTo(17.5, 16.5, 18, 12, 16.5, 9);
    body.lineTo(15, 12.5);
    body.lineTo(3, 14.5);
    body.closeSubpath();
    p.setPen(pen(QColor(0x7A, 0x6A, 0x3A), 0.7));
    p.setBrush(QColor(0xC8, 0xBE, 0x8C));
    p.drawPath(body);
    line(p, QPointF(16.5, 9.5), QPointF(15.5, 5), QColor(0x7A, 0x6A, 0x3A), 0.6);
    line(p, QPointF(17, 9.5), QPointF(18.3, 5.5), QColor(0x7A, 0x6A, 0x3A), 0.6);
    // The shell is laid over the body, and the two rings inside it suggest the spiral.
    ellipse(p, QRectF(2.5, 4, 11, 11), QColor(0xB4, 0x6E, 0x32), QColor(0x6A, 0x3A, 0x14));
    p.setPen(pen(QColor(0x6A, 0x3A, 0x14), 0.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(5, 6.5, 6, 6));
    p.drawEllipse(QRectF(7, 8.5, 2, 2));
  });
  // 30 (bah) black sheep
  v.push_back([=](QPainter& p) {
    const QColor wool(0x38, 0x38, 0x40);
    // Six overlapping discs without outlines merge into one woolly shape. The legs and the grey
    // head follow, so the head stands out against the wool.
    for (auto c : {QPointF(5, 8), QPointF(9, 6.5), QPointF(13, 8), QPointF(5, 12), QPointF(9, 13), QPointF(13, 12)})
      ellipse(p, QRectF(c.x() - 3.5, c.y() - 3.5, 7, 7), wool);
    line(p, QPointF(6, 15), QPointF(6, 18.3), dark, 1.2);
    line(p, QPointF(12, 15), QPointF(12, 18.3), dark, 1.2);
    ellipse(p, QRectF(12, 4, 6.5, 7.5), QColor(0x9A, 0x9A, 0x9A), dark, 0.6);
    ellipse(p, QRectF(14, 6.5, 1.3, 1.3), dark);
    ellipse(p, QRectF(16.2, 6.5, 1.3, 1.3), dark);
  });
  // 31 (S) sleeping half-moon
  v.push_back([=](QPainter& p) {
    QPainterPath m;
    m.addEllipse(QRectF(1.5, 2, 15, 15));
    QPainterPath cut;
    cut.addEllipse(QRectF(6.5, -0.5, 14, 14));
    p.setPen(pen(QColor(0xB8, 0x8A, 0x10), 0.8));
    p.setBrush(QColor(0xFF, 0xD8, 0x50));
    // The crescent is the full disc minus a second disc shifted up and to the right. Because it is
    // a single path, the outline also follows the inner curve.
    p.drawPath(m.subtracted(cut));
    arc(p, QRectF(3.8, 9.3, 2.8, 2), 200, 140, kInk, 0.8);
    zz(p, 13, 12, 3);
  });
  // 32 (*) star
  v.push_back([=](QPainter& p) {
    QPolygonF s;
    // Ten corners, 36 degrees apart, alternate between the radii 8.8 and 3.8. The first angle is
    // -90 degrees, so a tip points straight up, at (9.5, 1.4). The next corner is an inner one, at
    // about (11.7, 7.1).
    for (int i = 0; i < 10; ++i) {
      const double a = -M_PI / 2 + i * M_PI / 5, r = i % 2 ? 3.8 : 8.8;
      s << QPointF(9.5 + r * std::cos(a), 10.2 + r * std::sin(a));
    }
    p.setPen(pen(QColor(0xC0, 0x84, 0x00), 0.8));
    p.setBrush(QColor(0xFF, 0xD0, 0x20));
    p.drawPolygon(s);
  });
  // 33 (#) sun
  v.push_back([=](QPainter& p) {
    // Eight rays, 45 degrees apart, run from radius 6.5 to 9. The disc has a radius of 5.5, so a
    // small gap remains between it and the rays.
    for (int i = 0; i < 8; ++i) {
      const double a = i * M_PI / 4;
      line(p, QPointF(9.5 + 6.5 * std::cos(a), 9.5 + 6.5 * std::sin(a)),
           QPointF(9.5 + 9 * std::cos(a), 9.5 + 9 * std::sin(a)), QColor(0xF5, 0x9A, 0x10), 1.4);
    }
    ellipse(p, QRectF(4, 4, 11, 11), QColor(0xFF, 0xC8, 0x20), QColor(0xE0, 0x80, 0x00));
  });
  // 34 (r) rainbow
  v.push_back([=](QPainter& p) {
    const QColor cs[] = {QColor(0xE5, 0x30, 0x30), QColor(0xF5, 0x90, 0x20), QColor(0xF5, 0xD8, 0x20),
                         QColor(0x40, 0xB0, 0x40), QColor(0x30, 0x80, 0xE0), QColor(0x80, 0x40, 0xC0)};
    for (int i = 0; i < 6; ++i) {
      // The radius shrinks by 1.3 per band, which is also the pen width, so the bands touch
      // without gaps or overlap. The radii run from 8.5 down to 2. The clouds come last and hide
      // the ends of the arcs.
      const double r = 8.5 - i * 1.3;
      arc(p, QRectF(9.5 - r, 15 - r, 2 * r, 2 * r), 0, 180, cs[i], 1.3);
    }
    ellipse(p, QRectF(0, 13, 6, 4.5), white, QColor(0xB0, 0xC0, 0xD0), 0.5);
    ellipse(p, QRectF(13, 13, 6, 4.5), white, QColor(0xB0, 0xC0, 0xD0), 0.5);
  });
  // 35 ([) left hug, 36 (]) right hug: a figure with open arms, facing one way.
  for (bool left : {true, false}) {
    v.push_back([=](QPainter& p) {
      p.save();
      if (!left) {
        // One figure serves both directions: the mirror sends x to 19 - x, so the arms reach to
        // the right instead of to the left.
        p.translate(19, 0);
        p.scale(-1, 1);
      }
      const QColor shirt(0x3D, 0x8B, 0xE0);
      ellipse(p, QRectF(9.5, 1.5, 6.5, 6.5), kYellow, kYellow.darker(170));
      rect(p, QRectF(10, 8.5, 6, 8), shirt, shirt.darker(150), 2);
      line(p, QPointF(11, 10), QPointF(3, 7), shirt, 2);
      // The hands are added after the arms so that they cover the rounded ends of the strokes.
      line(p, QPointF(11, 12.5), QPointF(3, 14), shirt, 2);
      ellipse(p, QRectF(1.3, 5.6, 2.6, 2.6), kYellow);
      ellipse(p, QRectF(1.3, 12.7, 2.6, 2.6), kYellow);
      p.restore();
    });
  }
  // 37 (k) red lips
  v.push_back([=](QPainter& p) {
    // Upper and lower lip are separate paths that meet at the corners (1, 10) and (18, 10). The
    // gap between their inner curves is what shows as the mouth line.
    QPainterPath up;
    up.moveTo(1, 10);
    up.cubicTo(4, 5, 7, 5, 9.5, 7);
    up.cubicTo(12, 5, 15, 5, 18, 10);
    up.cubicTo(13, 9.5, 6, 9.5, 1, 10);
    QPainterPath low;
    low.moveTo(1, 10);
    low.cubicTo(6, 10.5, 13, 10.5, 18, 10);
    low.cubicTo(15, 16, 4, 16, 1, 10);
    p.setPen(pen(QColor(0x90, 0x10, 0x20), 0.7));
    p.setBrush(QColor(0xE0, 0x20, 0x3A));
    p.drawPath(up);
    p.drawPath(low);
    ellipse(p, QRectF(6.5, 11.5, 3, 1.2), QColor(255, 255, 255, 120));
  });
  // 38 (f) red rose, 39 (w) wilted rose
  for (bool wilted : {false, true}) {
    // Both roses share the drawing and differ in colours, stem and the placing of the bloom. The
    // loop visits the fresh one first, because it has the lower face number.
    v.push_back([=](QPainter& p) {
      const QColor petal = wilted ? QColor(0x9A, 0x4A, 0x3A) : QColor(0xE0, 0x20, 0x30);
      const QColor stem = wilted ? QColor(0x7A, 0x7A, 0x30) : QColor(0x2E, 0x8A, 0x2E);
      QPainterPath s;
      if (wilted) {
        s.moveTo(8, 18.5);
        s.cubicTo(9, 12, 11, 6, 15, 6);
      } else {
        s.moveTo(9.5, 18.5);
        s.lineTo(9.5, 8);
      }
      p.setPen(pen(stem, 1.2));
      p.setBrush(Qt::NoBrush);
      p.drawPath(s);
      ellipse(p, wilted ? QRectF(5, 11, 4, 2.2) : QRectF(4.5, 12, 5, 2.5), stem);
      const QPointF c = wilted ? QPointF(14.5, 9) : QPointF(9.5, 6);
      // The bloom is described around its own origin and then moved to the end of the stem. For
      // the wilted rose it is also turned by 150 degrees, so it hangs down.
      p.save();
      p.translate(c);
      if (wilted) p.rotate(150);
      ellipse(p, QRectF(-4.5, -4, 9, 7.5), petal, petal.darker(160));
      arc(p, QRectF(-2.5, -2.5, 5, 4), 0, 300, petal.darker(170), 0.6);
      poly(p, {QPointF(-4.5, -2), QPointF(-2.5, -6), QPointF(0, -3)}, petal, petal.darker(160), 0.5);
      poly(p, {QPointF(4.5, -2), QPointF(2.5, -6), QPointF(0, -3)}, petal, petal.darker(160), 0.5);
      p.restore();
    });
  }
  // 40 (o) clock
  v.push_back([=](QPainter& p) {
    ellipse(p, QRectF(1, 1, 17, 17), QColor(0x3D, 0x6F, 0xC4));
    ellipse(p, QRectF(2.6, 2.6, 13.8, 13.8), white);
    for (int i = 0; i < 12; ++i) {
      const double a = i * M_PI / 6;
      p.setPen(Qt::NoPen);
      p.setBrush(dark);
      p.drawEllipse(QPointF(9.5 + 5.7 * std::cos(a), 9.5 + 5.7 * std::sin(a)), 0.45, 0.45);
    }
    // The long hand points straight up and the short one about 119 degrees clockwise from it, so
    // the clock shows four.
    line(p, QPointF(9.5, 9.5), QPointF(9.5, 4.6), dark, 1);
    line(p, QPointF(9.5, 9.5), QPointF(12.6, 11.2), dark, 1.2);
  });
  // 41 (g) gift box
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(2, 7, 15, 11), QColor(0xD8, 0x30, 0x40), QColor(0x8A, 0x10, 0x20));
    rect(p, QRectF(1.2, 5, 16.6, 3.5), QColor(0xE8, 0x44, 0x54), QColor(0x8A, 0x10, 0x20));
    // The ribbon is drawn after the box and lid so that it runs over both. The two loops meet
    // above it at x = 9.5.
    rect(p, QRectF(8.3, 5, 2.4, 13), gold);
    ellipse(p, QRectF(4.5, 1.2, 5, 4), Qt::transparent, gold, 1.2);
    ellipse(p, QRectF(9.5, 1.2, 5, 4), Qt::transparent, gold, 1.2);
  });
  // 42 (^) birthday cake
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(2, 11, 15, 6.5), QColor(0xF0, 0xB8, 0xC8), QColor(0xA0, 0x50, 0x68), 1);
    rect(p, QRectF(4, 7, 11, 4.5), QColor(0xFA, 0xE6, 0xC8), QColor(0xA0, 0x78, 0x50), 1);
    line(p, QPointF(2.3, 13.5), QPointF(16.7, 13.5), white, 0.8);
    // Three candles, each placed by its middle line, with the flame centred above. The candles end
    // at y = 7, where the upper layer begins.
    for (double x : {6.5, 9.5, 12.5}) {
      rect(p, QRectF(x - 0.6, 3.5, 1.2, 3.5), blue);
      ellipse(p, QRectF(x - 0.8, 1.2, 1.6, 2.2), QColor(0xFF, 0x9A, 0x10));
    }
  });
  // 43 (p) camera
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(5.5, 3.5, 6, 3), QColor(0x50, 0x50, 0x58));
    rect(p, QRectF(1, 5.5, 17, 11.5), QColor(0x6A, 0x6A, 0x74), dark, 2);
    ellipse(p, QRectF(5.2, 7, 8.6, 8.6), QColor(0x20, 0x20, 0x28), QColor(0xC0, 0xC0, 0xC8), 1);
    ellipse(p, QRectF(7.2, 9, 4.6, 4.6), QColor(0x3A, 0x70, 0xB0));
    ellipse(p, QRectF(8.2, 9.8, 1.5, 1.5), QColor(255, 255, 255, 200));
    rect(p, QRectF(14.2, 7, 2.4, 1.6), QColor(0xF0, 0xF0, 0xA0));
  });
  // 44 (i) light bulb
  v.push_back([=](QPainter& p) {
    // The gradient's centre is up and to the left of the glass's middle, which makes the bulb look
    // lit from within.
    QRadialGradient g(QPointF(8, 6), 8);
    g.setColorAt(0, QColor(0xFF, 0xFF, 0xC0));
    g.setColorAt(1, QColor(0xFF, 0xD8, 0x30));
    QPainterPath b;
    b.moveTo(7, 13);
    b.cubicTo(6.5, 10.5, 3, 9.5, 3, 6.5);
    b.cubicTo(3, 2.5, 6, 0.8, 9.5, 0.8);
    b.cubicTo(13, 0.8, 16, 2.5, 16, 6.5);
    b.cubicTo(16, 9.5, 12.5, 10.5, 12, 13);
    b.closeSubpath();
    p.setPen(pen(QColor(0xC0, 0x90, 0x10), 0.8));
    p.setBrush(g);
    p.drawPath(b);
    rect(p, QRectF(6.8, 13, 5.4, 4), QColor(0xA0, 0xA0, 0xA8), QColor(0x60, 0x60, 0x68), 0.8);
    line(p, QPointF(7, 14.6), QPointF(12, 14.6), QColor(0x60, 0x60, 0x68), 0.5);
    rect(p, QRectF(8.2, 17, 2.6, 1.5), QColor(0x50, 0x50, 0x58));
  });
  // 45 (c) coffee
  v.push_back([=](QPainter& p) {
    ellipse(p, QRectF(1.5, 15, 15, 3.5), QColor(0xE8, 0xE8, 0xEE), grey, 0.6);
    QPainterPath cup;
    cup.moveTo(3, 8);
    cup.lineTo(15, 8);
    cup.cubicTo(15, 13, 13, 16.5, 9, 16.5);
    cup.cubicTo(5, 16.5, 3, 13, 3, 8);
    p.setPen(pen(grey, 0.7));
    p.setBrush(white);
    p.drawPath(cup);
    ellipse(p, QRectF(13.5, 9, 4.5, 4.5), Qt::transparent, grey, 1.1);
    // The coffee's surface lies over the upper edge of the cup. The cup itself is a path with a
    // flat top, so this ellipse gives it its round opening.
    ellipse(p, QRectF(3.2, 7.2, 11.6, 2.4), QColor(0x6A, 0x3A, 0x1A));
    p.setPen(pen(QColor(0xA0, 0xA0, 0xA8), 0.8));
    p.setBrush(Qt::NoBrush);
    for (double x : {7.0, 10.5}) {
      // Each wisp of steam bends first to the left and then to the right, by control points 1.5
      // units either side of x.
      QPainterPath s;
      s.moveTo(x, 6);
      s.cubicTo(x - 1.5, 4.5, x + 1.5, 3, x, 1);
      p.drawPath(s);
    }
  });
  // 46 (t) telephone receiver
  v.push_back([=](QPainter& p) {
    QPainterPath h;
    h.moveTo(3, 3);
    h.cubicTo(0, 6, 7, 16, 14, 17);
    h.lineTo(16.5, 14);
    h.lineTo(13, 11);
    h.lineTo(11, 12.5);
    h.cubicTo(9, 11.5, 7, 9.5, 6.5, 8);
    h.lineTo(8, 6);
    h.lineTo(5, 2);
    h.closeSubpath();
    p.setPen(pen(QColor(0x10, 0x10, 0x18), 0.7));
    p.setBrush(QColor(0x38, 0x38, 0x44));
    p.drawPath(h);
    line(p, QPointF(4, 4), QPointF(3, 6), QColor(0x90, 0x90, 0xA0), 0.6);
  });
  // 47 (mp) mobile phone
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(5, 0.8, 9, 17.5), QColor(0x40, 0x44, 0x50), dark, 1.8);
    rect(p, QRectF(6.3, 2.8, 6.4, 7), QColor(0x8C, 0xD0, 0xF0));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rect(p, QRectF(6.5 + c * 2.2, 11 + r * 2.2, 1.6, 1.4), QColor(0xC0, 0xC4, 0xD0));
  });
  // 48 (au) car
  v.push_back([=](QPainter& p) {
    QPainterPath b;
    b.moveTo(0.8, 14);
    b.lineTo(0.8, 10.5);
    b.lineTo(4, 9.5);
    b.lineTo(6.5, 5.5);
    b.lineTo(13, 5.5);
    b.lineTo(15.5, 9.5);
    b.lineTo(18.2, 10.5);
    b.lineTo(18.2, 14);
    b.closeSubpath();
    p.setPen(pen(QColor(0x90, 0x10, 0x10), 0.7));
    p.setBrush(QColor(0xE0, 0x2A, 0x2A));
    p.drawPath(b);
    poly(p, {QPointF(5, 9.5), QPointF(7, 6.5), QPointF(9.2, 6.5), QPointF(9.2, 9.5)}, QColor(0xB0, 0xE0, 0xFF), Qt::transparent);
    poly(p, {QPointF(10.2, 9.5), QPointF(10.2, 6.5), QPointF(12.5, 6.5), QPointF(14.3, 9.5)}, QColor(0xB0, 0xE0, 0xFF), Qt::transparent);
    // The wheels are drawn after the body and cover its lower edge. Each has a dark tyre of radius
    // 2.4 and a light hub of radius 1.
    for (double x : {4.5, 14.5}) {
      ellipse(p, QRectF(x - 2.4, 11.6, 4.8, 4.8), dark);
      ellipse(p, QRectF(x - 1, 13, 2, 2), QColor(0xC0, 0xC0, 0xC8));
    }
  });
  // 49 (ap) aeroplane
  v.push_back([=](QPainter& p) {
    p.save();
    // The aeroplane is described around its own origin with the nose at y = -9. Turning it by -45
    // degrees points the nose to the upper left. The fuselage is drawn last and hides the inner
    // ends of the wings and tail.
    p.translate(9.5, 9.5);
    p.rotate(-45);
    const QColor body(0xE8, 0xEC, 0xF2), edge(0x50, 0x60, 0x78);
    poly(p, {QPointF(-1, -2), QPointF(-9, 2), QPointF(-9, 3.5), QPointF(-1, 2)}, QColor(0x9A, 0xB0, 0xD0), edge, 0.5);
    poly(p, {QPointF(1, -2), QPointF(9, 2), QPointF(9, 3.5), QPointF(1, 2)}, QColor(0x9A, 0xB0, 0xD0), edge, 0.5);
    poly(p, {QPointF(-1, 6), QPointF(-4, 8.5), QPointF(4, 8.5), QPointF(1, 6)}, QColor(0x9A, 0xB0, 0xD0), edge, 0.5);
    rect(p, QRectF(-1.6, -9, 3.2, 18), body, edge, 1.6, 0.6);
    p.restore();
  });
  // 50 (co) computer
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(1, 1.5, 17, 12.5), QColor(0xD8, 0xD8, 0xDC), grey, 1);
    QLinearGradient g(0, 3, 0, 12);
    g.setColorAt(0, QColor(0x60, 0xB0, 0xF0));
    g.setColorAt(1, QColor(0x20, 0x60, 0xB0));
    rect(p, QRectF(2.6, 3, 13.8, 9.4), g);
    rect(p, QRectF(7.5, 14, 4, 2.2), QColor(0xB0, 0xB0, 0xB8));
    rect(p, QRectF(4, 16.2, 11, 2), QColor(0xC8, 0xC8, 0xD0), grey, 0.6, 0.5);
  });
  // 51 (mo) money: a stack of coins
  v.push_back([=](QPainter& p) {
    // The coins are stacked from the bottom up, each 2.6 units higher than the one before, so
    // every coin covers part of the one below. The upright coin lies in front of the stack.
    for (int i = 0; i < 4; ++i) ellipse(p, QRectF(2, 13.5 - i * 2.6, 12, 4.6), gold, QColor(0xA0, 0x70, 0x00), 0.7);
    ellipse(p, QRectF(9.5, 8.5, 9, 9), QColor(0xFF, 0xD0, 0x40), QColor(0xA0, 0x70, 0x00), 0.8);
    QFont f;
    f.setPixelSize(7);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0x90, 0x60, 0x00));
    p.drawText(QRectF(9.5, 8.5, 9, 9), Qt::AlignCenter, QStringLiteral("¥"));
  });
  // 52 (~) film strip
  v.push_back([=](QPainter& p) {
    p.save();
    p.translate(9.5, 9.5);
    p.rotate(-20);
    rect(p, QRectF(-9, -5.5, 18, 11), dark);
    // Six pairs of holes, at x from -8 to 7 in steps of 3. The limit 8.5 keeps a seventh from
    // falling outside the strip.
    for (double x = -8; x < 8.5; x += 3) {
      rect(p, QRectF(x, -4.8, 1.6, 1.4), white);
      rect(p, QRectF(x, 3.4, 1.6, 1.4), white);
    }
    rect(p, QRectF(-7.5, -2.8, 6.5, 5.6), QColor(0x80, 0xC0, 0xF0));
    rect(p, QRectF(1, -2.8, 6.5, 5.6), QColor(0xF0, 0xC0, 0x60));
    p.restore();
  });
  // 53 (8) musical note
  v.push_back([=](QPainter& p) {
    const QColor ink(0x30, 0x40, 0x90);
    ellipse(p, QRectF(2, 12.5, 6, 4.5), ink);
    ellipse(p, QRectF(11, 10.5, 6, 4.5), ink);
    line(p, QPointF(7.4, 14.5), QPointF(7.4, 3.5), ink, 1.2);
    line(p, QPointF(16.4, 12.5), QPointF(16.4, 1.5), ink, 1.2);
    poly(p, {QPointF(7.4, 3.5), QPointF(16.4, 1.5), QPointF(16.4, 4.5), QPointF(7.4, 6.5)}, ink, Qt::transparent);
  });
  // 54 (pi) pizza slice
  v.push_back([=](QPainter& p) {
    QPainterPath s;
    s.moveTo(9.5, 18);
    s.lineTo(1.5, 3.5);
    s.cubicTo(6, 0.5, 13, 0.5, 17.5, 3.5);
    s.closeSubpath();
    p.setPen(pen(QColor(0xB0, 0x70, 0x20), 0.8));
    p.setBrush(QColor(0xFF, 0xD8, 0x6A));
    p.drawPath(s);
    arc(p, QRectF(1.5, 0.8, 16, 6), 20, 140, QColor(0xC8, 0x84, 0x30), 1.6);
    for (auto c : {QPointF(7, 6), QPointF(12, 6.5), QPointF(9.5, 11)}) ellipse(p, QRectF(c.x() - 1.5, c.y() - 1.5, 3, 3), QColor(0xC8, 0x28, 0x20));
  });
  // 55 (so) football
  v.push_back([=](QPainter& p) {
    ellipse(p, QRectF(1, 1, 17, 17), white, dark, 0.9);
    QPolygonF pent;
    for (int i = 0; i < 5; ++i) {
      // The first corner points straight up and the others follow every 72 degrees. The second
      // loop uses the same angles, so each seam starts exactly at a corner.
      const double a = -M_PI / 2 + i * 2 * M_PI / 5;
      pent << QPointF(9.5 + 3.2 * std::cos(a), 9.5 + 3.2 * std::sin(a));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(dark);
    p.drawPolygon(pent);
    for (int i = 0; i < 5; ++i) {
      const double a = -M_PI / 2 + i * 2 * M_PI / 5;
      line(p, pent[i], QPointF(9.5 + 6.8 * std::cos(a), 9.5 + 6.8 * std::sin(a)), dark, 0.7);
      // line() has just set a pen, so it is switched off again for the spot. The spots lie at
      // radius 7.6, half on the rim, like the next patches curving out of view.
      p.setPen(Qt::NoPen);
      p.setBrush(dark);
      p.drawEllipse(QPointF(9.5 + 7.6 * std::cos(a), 9.5 + 7.6 * std::sin(a)), 1.4, 1.4);
    }
  });
  // 56 (e) e-mail
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(1, 4, 17, 11.5), white, QColor(0x50, 0x60, 0x80), 0.8);
    p.setPen(pen(QColor(0x50, 0x60, 0x80), 0.8));
    p.drawPolyline(QPolygonF({QPointF(1.3, 4.4), QPointF(9.5, 10.5), QPointF(17.7, 4.4)}));
    p.drawLine(QPointF(1.3, 15.2), QPointF(7.5, 9.2));
    p.drawLine(QPointF(17.7, 15.2), QPointF(11.5, 9.2));
    rect(p, QRectF(13.5, 5.3, 3, 3.4), QColor(0xE0, 0x40, 0x40));
  });
  // 57 (z) boy, 58 (x) girl
  for (bool girl : {false, true}) {
    v.push_back([=](QPainter& p) {
      const QColor hair = girl ? QColor(0x70, 0x3A, 0x18) : QColor(0x30, 0x24, 0x1C);
      const QColor skin(0xF8, 0xCF, 0xA0);
      // Long hair is painted before the shoulders and the face, so it shows only around them. The
      // fringe that both children have is painted over the face further down.
      if (girl) rect(p, QRectF(3, 3, 13, 14), hair, Qt::transparent, 5);
      rect(p, QRectF(4, 14, 11, 5), girl ? QColor(0xF0, 0x70, 0xA8) : blue, Qt::transparent, 2.5);
      ellipse(p, QRectF(4.5, 3.5, 10, 11), skin, QColor(0xC0, 0x88, 0x50), 0.6);
      QPainterPath top;
      top.moveTo(4.3, 8);
      top.cubicTo(4, 1.5, 15, 1.5, 14.7, 8);
      top.cubicTo(12, 5.2, 8, 5.5, 4.3, 8);
      p.setPen(Qt::NoPen);
      p.setBrush(hair);
      p.drawPath(top);
      p.setBrush(kInk);
      p.drawEllipse(QPointF(7.6, 9.3), 0.8, 1);
      p.drawEllipse(QPointF(11.4, 9.3), 0.8, 1);
      arc(p, QRectF(7.5, 9.6, 4, 3), 200, 140, QColor(0xB0, 0x40, 0x30), 0.8);
      if (girl) ellipse(p, QRectF(12.5, 2, 4, 3), QColor(0xF0, 0x50, 0x90));
    });
  }
  // 59 (ip) island with a palm tree
  v.push_back([=](QPainter& p) {
    rect(p, QRectF(0, 14, 19, 5), QColor(0x50, 0xA8, 0xE8));
    ellipse(p, QRectF(2, 12, 15, 5), QColor(0xF0, 0xD8, 0x90), QColor(0xC0, 0xA0, 0x50), 0.5);
    QPainterPath t;
    t.moveTo(9, 14);
    t.cubicTo(9, 10, 10.5, 7, 12, 5);
    p.setPen(pen(QColor(0x8A, 0x5A, 0x2A), 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(t);
    const QColor leaf(0x2E, 0x9A, 0x3A);
    p.setPen(pen(leaf, 1.4));
    for (auto e : {QPointF(5, 6), QPointF(7, 2), QPointF(12, 1), QPointF(17, 4), QPointF(17.5, 8)}) {
      QPainterPath l;
      l.moveTo(12, 5);
      // Each frond starts at the top of the trunk. Its control point lies halfway across and 1.5
      // units above the higher of the two ends, so the frond rises before it falls. The end (17.5,
      // 8) gets (14.75, 3.5), and the end (7, 2) gets (9.5, 0.5).
      l.quadTo((12 + e.x()) / 2, std::min(5.0, e.y()) - 1.5, e.x(), e.y());
      p.drawPath(l);
    }
  });
  // 60 (um) umbrella
  v.push_back([=](QPainter& p) {
    QPainterPath c;
    c.moveTo(1, 9);
    c.cubicTo(1, 2, 18, 2, 18, 9);
    // The lower edge runs back from right to left in four scallops, each a curve with its control
    // point 1.5 units above the edge.
    c.quadTo(16, 7.5, 13.7, 9);
    c.quadTo(11.6, 7.5, 9.5, 9);
    c.quadTo(7.4, 7.5, 5.3, 9);
    c.quadTo(3, 7.5, 1, 9);
    p.setPen(pen(QColor(0x20, 0x50, 0x90), 0.7));
    p.setBrush(QColor(0x3D, 0x8B, 0xE0));
    p.drawPath(c);
    line(p, QPointF(9.5, 2.5), QPointF(9.5, 15.5), dark, 0.9);
    arc(p, QRectF(9.5, 14, 3.5, 3.5), 180, 180, dark, 0.9);
  });
  // 61 :[ vampire bat
  v.push_back([=](QPainter& p) {
    const QColor wing(0x5A, 0x2A, 0x70);
    QPainterPath w;
    w.moveTo(9.5, 7);
    w.cubicTo(6, 3, 2, 4, 0.5, 6);
    w.quadTo(2, 9, 1.5, 12);
    w.quadTo(3.5, 10.5, 5, 13);
    w.quadTo(6.5, 11, 9.5, 14);
    w.quadTo(12.5, 11, 14, 13);
    w.quadTo(15.5, 10.5, 17.5, 12);
    w.quadTo(17, 9, 18.5, 6);
    // The last curve returns to the starting point, so the outline is complete. The right half
    // mirrors the left about x = 9.5.
    w.cubicTo(17, 4, 13, 3, 9.5, 7);
    p.setPen(pen(wing.darker(150), 0.6));
    p.setBrush(wing);
    p.drawPath(w);
    ellipse(p, QRectF(7, 5, 5, 7), QColor(0x3A, 0x1A, 0x4A));
    poly(p, {QPointF(7.3, 6), QPointF(7.6, 3.2), QPointF(8.8, 5.2)}, QColor(0x3A, 0x1A, 0x4A), Qt::transparent);
    poly(p, {QPointF(11.7, 6), QPointF(11.4, 3.2), QPointF(10.2, 5.2)}, QColor(0x3A, 0x1A, 0x4A), Qt::transparent);
    ellipse(p, QRectF(7.9, 6.8, 1.3, 1.3), QColor(0xFF, 0xE0, 0x40));
    ellipse(p, QRectF(9.8, 6.8, 1.3, 1.3), QColor(0xFF, 0xE0, 0x40));
    poly(p, {QPointF(8.4, 9.6), QPointF(8.9, 11), QPointF(9.2, 9.6)}, white, Qt::transparent);
    poly(p, {QPointF(9.8, 9.6), QPointF(10.1, 11), QPointF(10.6, 9.6)}, white, Qt::transparent);
  });
  // 62 (n) thumbs down, 63 (y) thumbs up
  v.push_back([](QPainter& p) { thumb(p, false); });
  v.push_back([](QPainter& p) { thumb(p, true); });
  // 64 (ba) basketball
  v.push_back([=](QPainter& p) {
    ellipse(p, QRectF(1, 1, 17, 17), QColor(0xF0, 0x80, 0x28), QColor(0x80, 0x38, 0x08), 0.9);
    const QColor seam(0x50, 0x24, 0x08);
    line(p, QPointF(1.2, 9.5), QPointF(17.8, 9.5), seam, 0.7);
    line(p, QPointF(9.5, 1.2), QPointF(9.5, 17.8), seam, 0.7);
    // The side seams are parts of two tall ellipses whose centres lie near the left and right edge
    // of the ball. Only the 120 degrees facing the middle are drawn, and those end close to the
    // rim.
    arc(p, QRectF(-5, 3, 11, 13), -60, 120, seam, 0.7);
    arc(p, QRectF(13, 3, 11, 13), 120, 120, seam, 0.7);
  });
  // 65 (st) storm cloud
  v.push_back([=](QPainter& p) {
    // The rain is drawn first, so the cloud covers the upper ends of the strokes.
    for (int i = 0; i < 3; ++i) line(p, QPointF(5 + i * 4, 13.5), QPointF(4 + i * 4, 17.5), QColor(0x40, 0x90, 0xE0), 1);
    const QColor cl(0x70, 0x74, 0x80);
    for (auto r : {QRectF(1, 6, 8, 7), QRectF(5, 2.5, 9, 9), QRectF(10, 5.5, 8, 7.5), QRectF(3, 8, 13, 5.5)}) ellipse(p, r, cl);
  });
  // 66 (li) lightning
  v.push_back([=](QPainter& p) {
    poly(p, {QPointF(11, 0.8), QPointF(4, 10.5), QPointF(9, 10.5), QPointF(6.5, 18.3), QPointF(15, 7.5), QPointF(10, 7.5), QPointF(13.5, 0.8)},
         QColor(0xFF, 0xD8, 0x20), QColor(0xC0, 0x80, 0x00), 0.8);
  });
  // 67 (L) red heart
  v.push_back([=](QPainter& p) {
    QPainterPath h;
    heartPath(h, 9.5, 2.5, 1.1);
    p.setPen(pen(QColor(0x90, 0x10, 0x20), 0.8));
    QRadialGradient g(QPointF(6, 6), 10);
    g.setColorAt(0, QColor(0xFF, 0x70, 0x80));
    g.setColorAt(1, QColor(0xD8, 0x18, 0x30));
    p.setBrush(g);
    p.drawPath(h);
  });
  // 68 (u) broken heart
  v.push_back([=](QPainter& p) {
    QPainterPath h;
    heartPath(h, 9.5, 2.5, 1.1);
    QPainterPath crack;
    crack.moveTo(9.5, 5);
    crack.lineTo(8, 8.5);
    crack.lineTo(10.5, 11);
    crack.lineTo(8.5, 14);
    crack.lineTo(9.5, 17.5);
    // The area to the left of a zigzag through the heart. Its outer corners lie beyond the heart,
    // so the zigzag is the only part of this border that cuts it.
    QPainterPath leftHalf;
    leftHalf.moveTo(9.5, 5);
    leftHalf.lineTo(8, 8.5);
    leftHalf.lineTo(10.5, 11);
    leftHalf.lineTo(8.5, 14);
    leftHalf.lineTo(9.5, 17.5);
    leftHalf.lineTo(-1, 17.5);
    leftHalf.lineTo(-1, 0);
    leftHalf.lineTo(9.5, 0);
    leftHalf.closeSubpath();
    const QColor c(0xB0, 0x20, 0x30);
    p.setPen(pen(QColor(0x70, 0x10, 0x18), 0.8));
    p.setBrush(c);
    p.save();
    // The left piece is what the heart shares with that area, and the right piece is the
    // remainder, so the two edges match. Both are turned about the box's upper left corner by
    // opposite angles. The sideways gap is about 1.1 units at y = 5 and 0.4 at y = 10, so the
    // break opens at the top and closes towards the tip.
    p.translate(-0.9, 0.3);
    p.rotate(-4);
    p.drawPath(h.intersected(leftHalf));
    p.restore();
    p.save();
    p.translate(0.9, 0.3);
    p.rotate(4);
    p.drawPath(h.subtracted(leftHalf));
    p.restore();
  });
  // 69 ($) dollar
  v.push_back([=](QPainter& p) {
    ellipse(p, QRectF(1, 1, 17, 17), QColor(0x4C, 0xB0, 0x4C), QColor(0x1E, 0x60, 0x1E), 0.9);
    QFont f;
    f.setPixelSize(14);
    f.setBold(true);
    p.setFont(f);
    p.setPen(white);
    p.drawText(QRectF(1, 1, 17, 17), Qt::AlignCenter, QStringLiteral("$"));
  });
  // 70 (he) sunflower
  v.push_back([=](QPainter& p) {
    line(p, QPointF(9.5, 12), QPointF(9.5, 18.5), QColor(0x2E, 0x8A, 0x2E), 1.3);
    ellipse(p, QRectF(10, 14, 5, 2.4), QColor(0x2E, 0x8A, 0x2E));
    for (int i = 0; i < 12; ++i) {
      // Each petal is drawn pointing up from the flower's centre after a turn of 30 degrees more
      // than the last. The restore keeps the turns from adding up. The dark disc comes last and
      // covers the inner ends of the petals.
      p.save();
      p.translate(9.5, 8);
      p.rotate(i * 30);
      ellipse(p, QRectF(-1.5, -7.8, 3, 5), QColor(0xFF, 0xC8, 0x10), QColor(0xD0, 0x90, 0x00), 0.4);
      p.restore();
    }
    ellipse(p, QRectF(5.8, 4.3, 7.4, 7.4), QColor(0x6A, 0x40, 0x18), QColor(0x40, 0x24, 0x08), 0.5);
  });
  return v;
}

// ---------------------------------------------------------------------------------------------
// Backgrounds: light, quiet pictures that text stays readable on.

QImage background(int n) {
  const int w = 480, h = 360;
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The seed depends only on n, so the clouds and blossoms fall in the same places on each run.
  // Adding or removing a call to rng moves everything drawn after it.
  QRandomGenerator rng(1000 + n);
  auto vertical = [&](QColor a, QColor b) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(img.rect(), g);
  };
  switch (n) {
    case 1: {  // sky with clouds
      vertical(QColor(0xBF, 0xDD, 0xF7), QColor(0xF2, 0xF8, 0xFE));
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 200));
      for (int c = 0; c < 6; ++c) {
        const double x = rng.bounded(w), y = 30 + rng.bounded(h / 2);
        // Five overlapping puffs, 18 pixels apart and centred on x, with every second one raised
        // by 10. They are slightly transparent and drawn one by one, so the overlaps look whiter.
        for (int k = 0; k < 5; ++k) p.drawEllipse(QPointF(x + k * 18 - 36, y + (k % 2) * -10), 26, 18);
      }
      break;
    }
    case 2: {  // meadow hills
      vertical(QColor(0xF4, 0xFA, 0xEC), QColor(0xFF, 0xFF, 0xF6));
      const QColor greens[] = {QColor(0xDD, 0xEF, 0xC8), QColor(0xCC, 0xE6, 0xB0), QColor(0xBE, 0xDD, 0x9C)};
      for (int i = 0; i < 3; ++i) {
        QPainterPath hill;
        // The hills start at y = 198, 252 and 306 on the left side. They are painted from back to
        // front, each darker than the one behind it.
        const double base = h * (0.55 + 0.15 * i);
        hill.moveTo(0, h);
        hill.lineTo(0, base);
        hill.cubicTo(w * 0.3, base - 60 + i * 20, w * 0.6, base + 40, w, base - 30);
        hill.lineTo(w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(greens[i]);
        p.drawPath(hill);
      }
      break;
    }
    case 3: {  // sea waves
      vertical(QColor(0xF6, 0xFB, 0xFF), QColor(0xD8, 0xEE, 0xFA));
      for (int i = 0; i < 14; ++i) {
        const double y = 40 + i * 24;
        QPainterPath wave;
        wave.moveTo(0, y);
        // Each step adds one full ripple 60 pixels long. The width is a multiple of 60, so eight
        // ripples end exactly at the right edge.
        for (double x = 0; x < w; x += 60) wave.cubicTo(x + 15, y - 8, x + 45, y + 8, x + 60, y);
        // The waves grow stronger towards the bottom: the opacity rises from 90 to 194 over the
        // fourteen lines, well within the limit of 255.
        p.setPen(QPen(QColor(0x8C, 0xC4, 0xE8, 90 + i * 8), 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(wave);
      }
      break;
    }
    case 4: {  // blossoms
      p.fillRect(img.rect(), QColor(0xFF, 0xF6, 0xF8));
      for (int i = 0; i < 40; ++i) {
        const QPointF c(rng.bounded(w), rng.bounded(h));
        // The size runs from 6 to 15. The petals and the yellow centre are all fractions of it, so
        // small and large blossoms have the same shape.
        const double r = 6 + rng.bounded(10);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF8, 0xC8, 0xD6, 160));
        for (int k = 0; k < 5; ++k) {
          const double a = k * 2 * M_PI / 5;
          p.drawEllipse(c + QPointF(r * 0.6 * std::cos(a), r * 0.6 * std::sin(a)), r * 0.5, r * 0.5);
        }
        p.setBrush(QColor(0xF5, 0xE0, 0x90, 200));
        p.drawEllipse(c, r * 0.22, r * 0.22);
      }
      break;
    }
    case 5: {  // evening glow
      vertical(QColor(0xFD, 0xE8, 0xD0), QColor(0xFF, 0xFA, 0xF2));
      QRadialGradient g(QPointF(w * 0.78, h * 0.25), 110);
      g.setColorAt(0, QColor(0xFF, 0xD0, 0x90, 200));
      // The outer stop keeps the colour and drops only the opacity to zero. A gradient continues
      // its last stop beyond the radius, so the fill leaves the sky outside the glow as it was.
      g.setColorAt(1, QColor(0xFF, 0xD0, 0x90, 0));
      p.fillRect(img.rect(), g);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xFF, 0xDC, 0xA8));
      p.drawEllipse(QPointF(w * 0.78, h * 0.25), 34, 34);
      break;
    }
    default: {  // squared note paper
      p.fillRect(img.rect(), QColor(0xFD, 0xFC, 0xF4));
      p.setPen(QPen(QColor(0xD6, 0xE4, 0xF0), 1));
      for (int x = 0; x < w; x += 16) p.drawLine(x, 0, x, h);
      for (int y = 0; y < h; y += 16) p.drawLine(0, y, w, y);
      // The margin line is drawn after the grid, so it lies on top of it.
      p.setPen(QPen(QColor(0xF0, 0xB8, 0xB8), 1.5));
      p.drawLine(40, 0, 40, h);
      break;
    }
  }
  p.end();
  return img;
}

// Saves under the assets folder and creates the subfolder if needed. The ending .gif selects the
// encoder above, where format and quality play no part; for other files Qt uses them, and its
// defaults when they are left out. Failures are reported here and also returned, so that main can
// reflect them in the exit code.
bool save(const QImage& img, const QString& rel, const char* format = nullptr, int quality = -1) {
  const QString path = out + "/" + rel;
  QDir().mkpath(QFileInfo(path).path());
  const bool ok = rel.endsWith(".gif") ? writeGif(img, path) : img.save(path, format, quality);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  return ok;
}


// ---------------------------------------------------------------------------------------------
// Fragment pictures: drawn in a 32 x 32 unit box at 4x, then scaled down smoothly.

QImage big32(const Draw& f) {
  QImage big(32 * kUp, 32 * kUp, QImage::Format_ARGB32_Premultiplied);
  big.fill(Qt::transparent);
  QPainter p(&big);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(kUp, kUp);
  f(p);
  p.end();
  return big;
}

QImage small32(const QImage& big) { return big.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation); }

// The ended form: the picture in pale greys, with a red disc and a white cross in the lower right.
QImage ended(QImage big) {
  // The pixels are changed directly, so the format must be plain 32-bit colour with separate
  // alpha. In the premultiplied form, a grey set without regard to the alpha could be an invalid
  // value. The picture was passed by value, so the caller's copy stays coloured.
  big = big.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < big.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(big.scanLine(y));
    for (int x = 0; x < big.width(); ++x) {
      const QRgb c = line[x];
      // Squeezes the brightness into 70 to 220: black becomes 70, a middle grey of 128 becomes 145
      // and white 220. Nothing stays dark enough to compete with the red disc. The alpha is kept,
      // so the outline is unchanged.
      const int g = 70 + qGray(c) * 150 / 255;
      line[x] = qRgba(g, g, g, qAlpha(c));
    }
  }
  QPainter p(&big);
  p.setRenderHint(QPainter::Antialiasing);
  // This is a new painter, so the scale has to be set again for the disc and cross to use the
  // 32-unit box. Both are centred on (25, 25) and are smoothed together with the picture when it
  // is shrunk.
  p.scale(kUp, kUp);
  ellipse(p, QRectF(18.5, 18.5, 13, 13), QColor(0xD9, 0x2B, 0x2B), QColor(0x8A, 0x10, 0x10), 1);
  p.setPen(pen(Qt::white, 2));
  p.drawLine(QPointF(22, 22), QPointF(28, 28));
  p.drawLine(QPointF(28, 22), QPointF(22, 28));
  p.end();
  return big;
}

// A sheet of paper with its upper right corner folded and a few lines of text.
void fileIcon(QPainter& p) {
  const QColor edge(0x50, 0x66, 0x88), paper(0xFB, 0xFC, 0xFF), fold(0xC8, 0xD6, 0xEA);
  QPainterPath sheet;
  sheet.moveTo(6, 2);
  sheet.lineTo(19, 2);
  sheet.lineTo(26, 9);
  sheet.lineTo(26, 30);
  sheet.lineTo(6, 30);
  sheet.closeSubpath();
  QLinearGradient g(6, 2, 26, 30);
  g.setColorAt(0, paper);
  g.setColorAt(1, QColor(0xE4, 0xEC, 0xF6));
  p.setPen(pen(edge, 1.2));
  p.setBrush(g);
  p.drawPath(sheet);
  // The fold fills the corner that the sheet's outline cuts off between (19, 2) and (26, 9), so
  // these points must change together.
  poly(p, {QPointF(19, 2), QPointF(19, 9), QPointF(26, 9)}, fold, edge, 1.2);
  for (int i = 0; i < 5; ++i) {
    // Five lines of text from y = 13 to 26.6. The last one stops at 17 instead of 22.5, like the
    // end of a paragraph.
    const double y = 13 + i * 3.4, right = i == 4 ? 17 : 22.5;
    line(p, QPointF(9.5, y), QPointF(right, y), QColor(0x3D, 0x8B, 0xE0), 1.4);
  }
  line(p, QPointF(9.5, 6), QPointF(15.5, 6), QColor(0x3D, 0x8B, 0xE0), 1.4);
}

// A loudspeaker with two sound waves.
void audioIcon(QPainter& p) {
  const QColor edge(0x24, 0x47, 0x86), body(0x3D, 0x6F, 0xC4), cone(0x6F, 0xA8, 0xF0);
  rect(p, QRectF(2.5, 11, 6.5, 10), body, edge, 1.2, 1.2);
  // The cone begins where the box ends, at x = 9 with the same height, so the two read as one
  // loudspeaker.
  poly(p, {QPointF(9, 11), QPointF(17, 4), QPointF(17, 28), QPointF(9, 21)}, cone, edge, 1.2);
  arc(p, QRectF(14, 10.5, 8, 11), -55, 110, QColor(0x2E, 0x9A, 0x3A), 2);
  // The outer wave uses the same angles as the inner one on a larger ellipse. Both are centred at
  // y = 16, the middle of the cone.
  arc(p, QRectF(15, 5.5, 14, 21), -55, 110, QColor(0x2E, 0x9A, 0x3A), 2);
}

// A video camera: body with a lens, and the wedge of the viewing angle on the right.
void videoIcon(QPainter& p) {
  const QColor edge(0x24, 0x30, 0x48), body(0x4A, 0x5A, 0x78), lens(0x6F, 0xB8, 0xF5);
  ellipse(p, QRectF(3.5, 3, 8, 8), QColor(0x8C, 0x9C, 0xB8), edge, 1.1);
  ellipse(p, QRectF(11.5, 3, 8, 8), QColor(0x8C, 0x9C, 0xB8), edge, 1.1);
  ellipse(p, QRectF(6.5, 6, 2, 2), edge);
  ellipse(p, QRectF(14.5, 6, 2, 2), edge);
  rect(p, QRectF(1.5, 11, 21, 15), body, edge, 2.5, 1.2);
  // The wedge starts at the body's right edge, x = 22.5, and widens from 4 to 13 units.
  poly(p, {QPointF(22.5, 16.5), QPointF(30.5, 12), QPointF(30.5, 25), QPointF(22.5, 20.5)}, body, edge, 1.2);
  ellipse(p, QRectF(7, 13.5, 10, 10), lens, edge, 1.1);
  ellipse(p, QRectF(9.3, 15.8, 3, 3), QColor(255, 255, 255, 220));
  ellipse(p, QRectF(3.5, 13, 2.2, 2.2), QColor(0xF0, 0x50, 0x40));
}

// Writes each icon in its normal and its ended form from the same large drawing. Returns false if
// even one file failed.
bool fragmentPictures() {
  bool ok = true;
  const std::pair<const char*, Draw> icons[] = {{"File", fileIcon}, {"Audio", audioIcon}, {"Video", videoIcon}};
  for (const auto& [name, draw] : icons) {
    const QImage big = big32(draw);
    // The save stands to the left of &&, so it runs even after an earlier failure. With ok first,
    // one failed file would silently skip all the later ones. main uses the same order.
    ok = save(small32(big), QStringLiteral("images/%1.gif").arg(QLatin1String(name))) && ok;
    ok = save(small32(ended(big)), QStringLiteral("images/%1Close.gif").arg(QLatin1String(name))) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Some faces draw text, and Qt needs the application object for its fonts, so it comes before
  // any drawing.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirelo-make-faces <assets folder>\n");
    return 2;
  }
  out = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  const std::vector<Draw> all = faces();
  // The loop below takes face n from place n - 1, so a missing entry would shift numbers and read
  // past the end. The run stops here before anything is written.
  if (all.size() != 70) {
    std::fprintf(stderr, "%zu faces drawn, 70 expected\n", all.size());
    return 1;
  }
  // Ten cells of 30 make 300 and seven make 210. The remaining two pixels each way give room for
  // the closing grid lines at x = 300 and y = 210.
  QImage sheet(302, 212, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  QPainter sp(&sheet);
  sp.setPen(QColor(0xDD, 0xE3, 0xEA));
  for (int c = 0; c <= 10; ++c) sp.drawLine(c * 30, 0, c * 30, 210);
  for (int r = 0; r <= 7; ++r) sp.drawLine(0, r * 30, 300, r * 30);
  // Rows are filled from left to right. Face 23 is in column 2 and row 2, counted from 0, so its
  // square starts at (66, 66); face 70 starts at (276, 186).
  for (int n = 1; n <= 70; ++n) {
    const QImage img = face(all[n - 1]);
    // The GIF turns each edge pixel fully on or off, while the sheet receives the same picture
    // with its soft edges blended into the white.
    ok = save(img, QStringLiteral("face/%1.gif").arg(n)) && ok;
    // On the sheet each square has the picker's white under it (the input box shows it as is).
    sp.drawImage(6 + 30 * ((n - 1) % 10), 6 + 30 * ((n - 1) / 10), img);
  }
  // The painter is closed before the sheet is written, since the image must not be in use by then.
  sp.end();
  ok = save(sheet, QStringLiteral("pic/Faces.bmp"), "BMP") && ok;
  for (int n = 1; n <= 6; ++n) {
    const QImage img = background(n);
    ok = save(img, QStringLiteral("back/%1.jpg").arg(n), "JPG", 88) && ok;
    // The thumbnail: the upper part of the picture at the thumbnail's proportions.
    const QImage crop = img.copy(0, 0, img.width(), img.width() * 53 / 120);
    // The crop is 480 x 212, as 480 * 53 / 120 = 212, which is exactly four times the thumbnail
    // each way. Nothing is distorted, although the aspect ratio is ignored.
    ok = save(crop.scaled(120, 53, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), QStringLiteral("back/thumb%1.jpg").arg(n), "JPG", 90) && ok;
  }
  ok = fragmentPictures() && ok;
  // The exit code is 0 only if every file was written. A failed file gives 1, but the others have
  // still been attempted by then.
  return ok ? 0 : 1;
}
