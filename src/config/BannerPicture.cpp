// BannerPicture: a scheduled-procedure list in front of a modality's
// gantry, with the product's name.
#include "config/BannerPicture.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include "config/FormFonts.h"

QPixmap BannerPicture() {
  // The transparent fill keeps the area outside the rounded corners see-through.
  QPixmap picture(kBannerWidth, kBannerHeight);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);

  // Background: a slate panel with rounded corners.
  QLinearGradient back(0, 0, 0, kBannerHeight);
  back.setColorAt(0, QColor(0x3a, 0x46, 0x54));
  back.setColorAt(1, QColor(0x23, 0x2b, 0x34));
  p.setPen(QPen(QColor(0x55, 0x64, 0x74), 1));
  p.setBrush(back);
  // Inset by half a pixel and one pixel smaller, so the 1-pixel border falls on whole pixels
  // inside the picture.
  p.drawRoundedRect(QRectF(0.5, 0.5, kBannerWidth - 1, kBannerHeight - 1), 10, 10);

  // The gantry of a scanner: a ring with a soft glow and a patient table.
  const QPointF centre(78, 76);
  // The glow fades from alpha 90 at the centre to nothing at radius 56.
  QRadialGradient glow(centre, 56);
  glow.setColorAt(0, QColor(0x8f, 0xc1, 0xe3, 90));
  glow.setColorAt(1, QColor(0x8f, 0xc1, 0xe3, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(centre, 56, 56);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0xc9, 0xd3, 0xdd), 11));
  // A wide ring of radius 38 and a thin inner ring of radius 25 form the gantry.
  p.drawEllipse(centre, 38, 38);
  p.setPen(QPen(QColor(0x6f, 0xa3, 0xc7), 3));
  p.drawEllipse(centre, 25, 25);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x9a, 0xa7, 0xb4));
  // The table passes under the ring, with a leg below it near the ring's centre.
  p.drawRoundedRect(QRectF(22, 112, 120, 8), 3, 3);
  p.drawRect(QRectF(76, 120, 6, 18));

  // The worklist card: a header and four scheduled entries.
  const QRectF card(150, 22, 146, 112);
  p.setPen(QPen(QColor(0x6f, 0x7e, 0x8d), 1));
  p.setBrush(QColor(0xe8, 0xed, 0xf2));
  p.drawRoundedRect(card, 6, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4d, 0x7f, 0xa3));
  p.drawRoundedRect(QRectF(card.left(), card.top(), card.width(), 20), 6, 6);
  // A rounded header would round its lower corners too; this rectangle over its lower half squares
  // them off.
  p.drawRect(QRectF(card.left(), card.top() + 10, card.width(), 10));
  const QColor marks[] = {QColor(0x5c, 0xa8, 0x6e), QColor(0x5c, 0xa8, 0x6e),
                          QColor(0xd9, 0xa4, 0x41), QColor(0x9a, 0xa7, 0xb4)};
  for (int row = 0; row < 4; ++row) {
    // Rows sit 20 apart from 30 below the card's top; the last bar ends at 119, inside the card's
    // bottom at 134.
    const qreal y = card.top() + 30 + row * 20;
    p.setBrush(marks[row]);
    p.drawEllipse(QPointF(card.left() + 12, y + 4), 4, 4);
    p.setBrush(QColor(0x8a, 0x97, 0xa5));
    // Bars shorten by 8 per row: 70, 62, 54, 46.
    p.drawRoundedRect(QRectF(card.left() + 22, y + 1, 70 - row * 8, 6), 3, 3);
    p.setBrush(QColor(0xb7, 0xc1, 0xcb));
    p.drawRoundedRect(QRectF(card.left() + 104, y + 1, 30, 6), 3, 3);
  }
  p.setPen(QColor(0xf4, 0xf7, 0xfa));
  p.setFont(FormFont(11, true));
  p.drawText(QRectF(card.left() + 8, card.top(), card.width() - 16, 20),
             Qt::AlignVCenter | Qt::AlignLeft, "Worklist");

  // The name.
  p.setPen(QColor(0xdf, 0xe6, 0xee));
  p.setFont(FormFont(12, true));
  // The name sits in the strip under the card, right-aligned to the card's right edge at 296.
  p.drawText(QRectF(150, 136, 146, 20), Qt::AlignVCenter | Qt::AlignRight, "Ostrapel MWL");
  return picture;
}
