// Plain message boxes for errors and information. Several may be open at
// once: each answers a different action of the user.

#include <QMessageBox>

#include "gui/dialogs.h"
#include "gui/runner.h"
#include "gui/style.h"

namespace gui {
namespace {

void Show(QMessageBox::Icon icon, std::string_view text) {
  const QString t = Q(text);
  RunDialog<bool, QMessageBox>(
      nullptr, "a message box",
      [icon, t] {
        auto* box = new QMessageBox(icon, QString::fromUtf8(kTitle), t, QMessageBox::Ok);
        box->setObjectName(QStringLiteral("TindralMessageBox"));
        box->setTextFormat(Qt::PlainText);
        return box;
      },
      [](QMessageBox*) { return true; });
}

}  // namespace

void ErrorBox(std::string_view text) { Show(QMessageBox::Critical, text); }
void InfoBox(std::string_view text) { Show(QMessageBox::Information, text); }

}  // namespace gui
