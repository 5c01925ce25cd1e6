// SlateStyle: colours and borders of the forms' controls.
#include "config/SlateStyle.h"

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace {

// Fusion, with check boxes drawn in the slate colours (a style sheet can
// colour the box but cannot draw the tick without a picture file).
class SlateProxyStyle : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the Fusion style passed here, and every call that is not
  // overridden below falls through to it.
  SlateProxyStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  // Check box indicators are 15 by 15 pixels. Every other metric, including the radio button
  // indicator's, which uses other metric values, comes from Fusion unchanged.
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) return 15;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // Only the check box indicator is drawn here. Radio buttons, frames and all other primitives
    // are drawn by Fusion.
    if (element != PE_IndicatorCheckBox) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    const bool enabled = (option->state & State_Enabled) != 0;
    // Only State_On counts as checked, so a partially checked box (State_NoChange) is drawn as an
    // empty box with no tick.
    const bool checked = (option->state & State_On) != 0;
    // Insetting by 1.5 pixels puts the centre of the 1-pixel pen on half-pixel coordinates, so the
    // outline covers whole pixels. For a 15-pixel rect from 0 to 15, the box runs from 1.5 to
    // 13.5, which is 12 pixels wide.
    const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    // The painter belongs to the caller. Saving it here and restoring it at the end keeps this
    // pen, brush and antialiasing out of whatever is drawn next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(enabled ? QColor(0x8a, 0x98, 0xa6) : QColor(0x4f, 0x5a, 0x66), 1));
    // The box gets the highlight fill only when it is both checked and enabled. A checked but
    // disabled box keeps the empty fill and shows only a dimmer tick.
    painter->setBrush(checked && enabled ? QColor(0x4d, 0x7f, 0xa3) : QColor(0x1f, 0x25, 0x2c));
    painter->drawRoundedRect(box, 2, 2);
    if (checked) {
      QPainterPath tick;
      // The tick's points are fractions of the box, so it scales with the metric. For the 12-pixel
      // box from 1.5, the first point is (1.5 + 2.64, 1.5 + 6.24) = (4.14, 7.74).
      tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
      tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.74);
      tick.lineTo(box.left() + box.width() * 0.80, box.top() + box.height() * 0.28);
      painter->setPen(QPen(enabled ? QColor(0xf4, 0xf7, 0xfa) : QColor(0x7d, 0x89, 0x96), 1.8,
                           Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // Without clearing the brush, drawPath would fill the open tick shape with the box colour.
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(tick);
    }
    painter->restore();
  }
};

}  // namespace

// These rules cover what the palette alone cannot set: borders, radii, padding and per-state
// colours of buttons, edits, group boxes and tabs.
QString SlateStyleSheet() {
  return QStringLiteral(R"(
QWidget { background-color: #2b323b; color: #e3e8ee; }
QDialog, QMessageBox { background-color: #2b323b; }
QLabel { background: transparent; }
QLabel:disabled { color: #7d8996; }
QPushButton {
  background-color: #3b4653; border: 1px solid #5a6978; border-radius: 4px;
  padding: 2px 10px; color: #eef2f6;
}
QPushButton:hover { background-color: #46535f; border-color: #7fa9c8; }
QPushButton:pressed { background-color: #2f3842; }
QPushButton:default { border-color: #7fa9c8; }
QPushButton:focus { border-color: #8fc1e3; }
QPushButton:disabled { background-color: #323a44; color: #6f7b88; border-color: #444f5b; }
QLineEdit {
  background-color: #1f252c; border: 1px solid #56636f; border-radius: 3px;
  padding: 1px 4px; color: #eef2f6; selection-background-color: #4d7fa3;
}
QLineEdit:focus { border-color: #8fc1e3; }
QLineEdit:disabled { background-color: #2a3038; color: #6f7b88; border-color: #414b56; }
QGroupBox {
  border: 1px solid #4f5c69; border-radius: 5px; margin-top: 10px; padding-top: 6px;
  background: transparent;
}
QGroupBox::title {
  subcontrol-origin: margin; subcontrol-position: top left; left: 10px; padding: 0 4px;
  color: #a9c6dc;
}
QCheckBox { background: transparent; spacing: 6px; }
QCheckBox:disabled { color: #6f7b88; }
QTabWidget::pane { border: 1px solid #4f5c69; border-radius: 4px; top: -1px; }
QTabBar::tab {
  background-color: #323b45; color: #b8c3ce; border: 1px solid #4f5c69;
  border-bottom: none; border-top-left-radius: 4px; border-top-right-radius: 4px;
  padding: 4px 12px; margin-right: 2px;
}
QTabBar::tab:selected { background-color: #2b323b; color: #eef2f6; }
QTabBar::tab:hover { color: #eef2f6; }
)");
}

void ApplySlateStyle(QApplication& application) {
  application.setStyle(new SlateProxyStyle);  // the application owns its style
  // The palette colours the widgets and roles that no style sheet rule touches. It must be set on
  // the application before the style sheet is.
  QPalette slate;
  slate.setColor(QPalette::Window, QColor(0x2b, 0x32, 0x3b));
  slate.setColor(QPalette::WindowText, QColor(0xe3, 0xe8, 0xee));
  slate.setColor(QPalette::Base, QColor(0x1f, 0x25, 0x2c));
  slate.setColor(QPalette::AlternateBase, QColor(0x32, 0x3b, 0x45));
  slate.setColor(QPalette::Text, QColor(0xee, 0xf2, 0xf6));
  slate.setColor(QPalette::Button, QColor(0x3b, 0x46, 0x53));
  slate.setColor(QPalette::ButtonText, QColor(0xee, 0xf2, 0xf6));
  slate.setColor(QPalette::Highlight, QColor(0x4d, 0x7f, 0xa3));
  slate.setColor(QPalette::HighlightedText, QColor(0xf4, 0xf7, 0xfa));
  slate.setColor(QPalette::ToolTipBase, QColor(0x3b, 0x46, 0x53));
  slate.setColor(QPalette::ToolTipText, QColor(0xee, 0xf2, 0xf6));
  // Disabled window text, edit text and button text all share one dimmed colour, and disabled
  // edits also get their own darker base colour.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    slate.setColor(QPalette::Disabled, role, QColor(0x7d, 0x89, 0x96));
  slate.setColor(QPalette::Disabled, QPalette::Base, QColor(0x2a, 0x30, 0x38));
  application.setPalette(slate);
  // The style sheet is applied last. Where one of its rules matches a widget, it takes precedence
  // over both the palette and the proxy style.
  application.setStyleSheet(SlateStyleSheet());
}
