#pragma once

#include <QColor>

class QAbstractButton;

// Title colour of a button, so that flat buttons read as links. Qt buttons
// carry no attributed title; the colour lives in the button's palette.
void setTextColor(QAbstractButton* button, const QColor& colour);
// The title colour now set; the style's button text colour when none was set.
QColor textColor(const QAbstractButton* button);
