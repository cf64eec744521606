#pragma once

#include <QByteArray>
#include <QString>

// A program's name as the kernel keeps it (/proc/<pid>/comm: bytes its owner
// chose, cut to 15), written so that it stays on one line and says only what
// it is: a backslash as "\\", a tab, line feed or carriage return as "\t",
// "\n", "\r", any other control character as "\xNN", characters that are not
// shown as themselves (format controls such as right-to-left overrides, line
// and paragraph separators, private-use and unassigned code points) as
// "\uNNNN" or "\UNNNNNNNN", and each byte that is not part of a whole UTF-8
// character (the kernel's cut may fall inside one) as "\xNN".
QString programNameText(const QByteArray& name);
