// The four tray icons, drawn here rather than shipped as files: a white
// fountain-pen nib over an orange stroke on a navy rounded square, with a
// green, amber or red status dot in the lower right corner for OK, Warn and
// Err (none for Base).
#pragma once

#include <QIcon>
#include <QImage>

#include "cmd/chipkey-tray/tray_view.h"

namespace tray {

// The sizes each icon carries, in pixels.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// One image of the icon, size × size pixels with an alpha channel.
QImage IconImage(Icon icon, int size);

// The icon with an image of every size in kIconSizes. Needs a
// QGuiApplication.
QIcon MakeIcon(Icon icon);

}  // namespace tray
