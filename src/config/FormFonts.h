// FormFonts: the fonts of the forms ("MS Sans Serif" where the machine has
// it, else the nearest sans-serif) at a pixel height.
#pragma once

#include <QFont>

class QWidget;

QFont FormFont(int pixelHeight, bool bold = false);

// Gives `root` and every widget inside it the font. (Under a style sheet a
// font set on a parent does not reach its children by itself.)
void SetFormFont(QWidget* root, const QFont& font);
