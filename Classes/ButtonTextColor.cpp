/*
 * Sets and reads a button's title colour through the button's palette, so the colour holds in
 * every window and enabled state.
 */
#include "ButtonTextColor.h"

#include <QAbstractButton>
#include <QPalette>

void setTextColor(QAbstractButton* button, const QColor& colour)
{
    QPalette palette = button->palette();
    // Each of the three groups gets the colour; setting only Active would leave an unfocused
    // window or a disabled button showing the colour the palette had before.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::ButtonText, colour);
        palette.setColor(group, QPalette::WindowText, colour);
    }
    button->setPalette(palette);
}

QColor textColor(const QAbstractButton* button)
{
    // Only the Active group is read, since setTextColor gives every group the same colour.
    return button->palette().color(QPalette::Active, QPalette::ButtonText);
}
