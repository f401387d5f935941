// Plain message boxes for errors and information. Several may be open at
// once: each answers a different action of the user.

#include <QLabel>
#include <QMessageBox>

#include "gui/dialogs.h"
#include "gui/runner.h"
#include "gui/style.h"

namespace gui {
namespace {

// Qt leaves the icon unnamed, yet it is what tells an error from a notice.
// The label is the message box's own, found by its Qt name.
void NameTheIcon(QMessageBox* box, QMessageBox::Icon icon) {
  if (auto* picture = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"))) {
    picture->setAccessibleName(icon == QMessageBox::Critical ? QStringLiteral("Eroare") : QStringLiteral("Informație"));
  }
}

void Show(QMessageBox::Icon icon, std::string_view text) {
  const QString t = Q(text);
  RunDialog<bool, QMessageBox>(
      nullptr, "a message box",
      [icon, t] {
        auto* box = new QMessageBox(icon, QString::fromUtf8(kTitle), t, QMessageBox::Ok);
        box->setObjectName(QStringLiteral("TindralMessageBox"));
        box->setTextFormat(Qt::PlainText);
        NameTheIcon(box, icon);
        return box;
      },
      [](QMessageBox*) { return true; });
}

}  // namespace

void ErrorBox(std::string_view text) { Show(QMessageBox::Critical, text); }
void InfoBox(std::string_view text) { Show(QMessageBox::Information, text); }

}  // namespace gui
