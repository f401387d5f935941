#include "cmd/chipkey-tray/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>

#include <array>
#include <mutex>
#include <utility>

#include "cmd/chipkey-tray/icons.h"

namespace tray {

std::string EscapeMenuTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

namespace {
QString Q(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
}  // namespace

struct QtTray::Impl {
  // Touched on the GUI thread only.
  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
  std::array<QAction*, 5> items{};  // indexed by MenuItem
  std::array<QIcon, 4> icons;       // indexed by Icon
  Icon current = Icon::Base;
  MenuActions actions;

  // The object that changes from other threads are posted to; null once the
  // tray is gone.
  std::mutex mu;  // guards target
  QObject* target = nullptr;

  // Runs fn on the GUI thread (at once when called there).
  void Post(std::function<void(Impl&)> fn, const std::shared_ptr<Impl>& self) {
    std::lock_guard lock(mu);
    if (target == nullptr) return;
    QMetaObject::invokeMethod(target, [self, fn = std::move(fn)] { fn(*self); }, Qt::AutoConnection);
  }

  QAction* AddItem(const char* title, const char* tooltip, bool enabled, const std::function<void()>* action) {
    QAction* a = menu->addAction(Q(EscapeMenuTitle(title)));
    if (tooltip != nullptr) a->setToolTip(Q(tooltip));
    a->setEnabled(enabled);
    if (action != nullptr) {
      QObject::connect(a, &QAction::triggered, menu, [action](bool) {
        if (*action) (*action)();
      });
    }
    return a;
  }
};

QtTray::QtTray(MenuActions actions) : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  m.actions = std::move(actions);
  for (Icon i : {Icon::Base, Icon::OK, Icon::Warn, Icon::Err}) m.icons[static_cast<size_t>(i)] = MakeIcon(i);

  m.menu = new QMenu();
  m.menu->setToolTipsVisible(true);
  m.icon = new QSystemTrayIcon(m.icons[static_cast<size_t>(Icon::Base)], m.menu);
  m.icon->setToolTip(Q(kTrayTitle));

  auto at = [&](MenuItem i) -> QAction*& { return m.items[static_cast<size_t>(i)]; };
  m.AddItem(kTrayTitle, nullptr, false, nullptr);
  at(MenuItem::Status) = m.AddItem("Stare: pornire...", nullptr, false, nullptr);
  at(MenuItem::Token) = m.AddItem("Token: se verifică...", nullptr, false, nullptr);
  m.menu->addSeparator();
  at(MenuItem::Unlock) = m.AddItem("Deblochează token...", "Introdu PIN-ul (o singură dată)", true, &m.actions.Unlock);
  at(MenuItem::Lock) = m.AddItem("Blochează", "Oprește semnarea automată și uită PIN-ul", true, &m.actions.Lock);
  at(MenuItem::Restart) = m.AddItem("Repornește agentul", "Reconectează tunelul și tokenul", true, &m.actions.Restart);
  m.menu->addSeparator();
  m.AddItem("Deschide Tindral", "Deschide firma conectată", true, &m.actions.Open);
  m.AddItem("Despre", "Informații despre agent", true, &m.actions.About);
  m.menu->addSeparator();
  m.AddItem("Ieșire", "Oprește agentul de semnare", true, &m.actions.Quit);
  m.icon->setContextMenu(m.menu);

  // A plain click opens the menu too, as the right button does: the icon
  // has nothing else to do on a click.
  QMenu* menu = m.menu;
  QObject::connect(m.icon, &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger && !menu->isVisible()) menu->popup(QCursor::pos());
  });

  std::lock_guard lock(m.mu);
  m.target = m.menu;
}

QtTray::~QtTray() { Close(); }

void QtTray::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->target = nullptr;
  }
  if (impl_->menu == nullptr) return;
  // Deleting the menu deletes the icon (its child) and drops the changes
  // still queued for it. The last owner may be another thread: the menu
  // then goes on the GUI thread.
  QMenu* menu = std::exchange(impl_->menu, nullptr);
  impl_->icon = nullptr;
  // The actions may own what owns this view (the agent keeps its view):
  // letting them go ends that cycle.
  impl_->actions = MenuActions{};
  if (QThread::currentThread() == menu->thread()) {
    delete menu;
  } else {
    menu->deleteLater();
  }
}

bool QtTray::Show() {
  // Shown even without a tray host: Qt puts the icon in place when one
  // starts later.
  impl_->icon->show();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTray::SetIcon(Icon icon) {
  impl_->Post(
      [icon](Impl& m) {
        m.current = icon;
        m.icon->setIcon(m.icons[static_cast<size_t>(icon)]);
      },
      impl_);
}

void QtTray::SetTooltip(const std::string& text) {
  impl_->Post([text](Impl& m) { m.icon->setToolTip(Q(text)); }, impl_);
}

void QtTray::SetTitle(MenuItem item, const std::string& title) {
  impl_->Post([item, t = EscapeMenuTitle(title)](Impl& m) { m.items[static_cast<size_t>(item)]->setText(Q(t)); },
              impl_);
}

void QtTray::SetEnabled(MenuItem item, bool enabled) {
  impl_->Post([item, enabled](Impl& m) { m.items[static_cast<size_t>(item)]->setEnabled(enabled); }, impl_);
}

QMenu* QtTray::Menu() const { return impl_->menu; }
QSystemTrayIcon* QtTray::TrayIcon() const { return impl_->icon; }
Icon QtTray::CurrentIcon() const { return impl_->current; }

}  // namespace tray
