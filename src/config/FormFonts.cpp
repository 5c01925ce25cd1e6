// FormFonts: one font family list for every form.
#include "config/FormFonts.h"

#include <QStringList>
#include <QWidget>

QFont FormFont(int pixelHeight, bool bold) {
  QFont font;
  // The first installed family of the list is used; the style hint covers a machine with none of
  // them.
  font.setFamilies({"MS Sans Serif", "DejaVu Sans", "Liberation Sans", "Sans Serif"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

void SetFormFont(QWidget* root, const QFont& font) {
  root->setFont(font);
  // All descendants present now, not only direct children.
  for (QWidget* child : root->findChildren<QWidget*>()) child->setFont(font);
}
