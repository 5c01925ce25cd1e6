// SlateStyle: the look of every window, a calm dark slate: Qt's Fusion
// style with a slate palette, and a style sheet for the finer points.
#pragma once

#include <QString>

class QApplication;

QString SlateStyleSheet();

// Fusion, the slate palette and the style sheet, for the whole program.
void ApplySlateStyle(QApplication& application);
