#include "cmd/chipkey-tray/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tray {

namespace {

// The mark is drawn on a 256-unit square and scaled to the image.
constexpr double kUnits = 256;

const QColor kNavy{22, 33, 82};
const QColor kOrange{247, 134, 28};
const QColor kWhite{255, 255, 255};
const QColor kDotOK{15, 157, 110};
const QColor kDotWarn{245, 166, 35};
const QColor kDotErr{225, 29, 72};

void PaintBackground(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kNavy);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
}

// The pen's stroke: a rising swash under the nib.
void PaintStroke(QPainter& p) {
  QPainterPath swash;
  swash.moveTo(44, 206);
  swash.cubicTo(92, 184, 150, 222, 212, 176);
  QPen pen(kOrange, 22, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(swash);
}

// A nib drawn upright around the origin (tip down), then turned so the tip
// points at the start of the stroke.
void PaintNib(QPainter& p) {
  p.save();
  p.translate(138, 106);
  p.rotate(40);
  QPainterPath nib;
  nib.moveTo(0, 86);                     // tip
  nib.cubicTo(-12, 60, -40, 30, -40, 2);  // left flank
  nib.lineTo(-30, -62);
  nib.lineTo(30, -62);
  nib.lineTo(40, 2);
  nib.cubicTo(40, 30, 12, 60, 0, 86);    // right flank
  nib.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawPath(nib);

  // The slit, the breather hole and the band where the nib meets the pen.
  p.setPen(QPen(kNavy, 7, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(0, 78), QPointF(0, 14));
  p.setPen(Qt::NoPen);
  p.setBrush(kNavy);
  p.drawEllipse(QPointF(0, 6), 10, 10);
  p.drawRect(QRectF(-34, -36, 68, 8));
  p.restore();
}

void PaintDot(QPainter& p, const QColor& colour) {
  // A white ring keeps the dot apart from the navy at 16 pixels.
  p.setPen(QPen(kWhite, 12));
  p.setBrush(colour);
  p.drawEllipse(QPointF(196, 196), 50, 50);
}

}  // namespace

QImage IconImage(Icon icon, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / kUnits, size / kUnits);
  PaintBackground(p);
  PaintStroke(p);
  PaintNib(p);
  switch (icon) {
    case Icon::Base: break;
    case Icon::OK: PaintDot(p, kDotOK); break;
    case Icon::Warn: PaintDot(p, kDotWarn); break;
    case Icon::Err: PaintDot(p, kDotErr); break;
  }
  p.end();
  return img;
}

QIcon MakeIcon(Icon icon) {
  QIcon out;
  for (int size : kIconSizes) out.addPixmap(QPixmap::fromImage(IconImage(icon, size)));
  return out;
}

}  // namespace tray
