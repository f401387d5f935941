// chipkey-tray-icons DIR: writes the tray's base icon (the one without a
// status dot) as DIR/<size>x<size>/apps/chipkey-tray.png for every size
// the tray draws, the layout of the hicolor icon theme. The build runs it
// for the Debian package, so the menu, the autostart entry and the tray
// show the same picture.
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/chipkey-tray/icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Drawing needs an application object, not a display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  const std::filesystem::path dir = argv[1];
  for (int size : tray::kIconSizes) {
    const auto sub = dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(sub);
    const auto file = sub / "chipkey-tray.png";
    if (!tray::IconImage(tray::Icon::Base, size).save(QString::fromStdString(file.string()), "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
