// Internal to gui: runs one dialog on the GUI thread and hands its answer
// back to the caller, on whatever thread the caller is.
//
// A dialog kind's busy flag is taken on the caller's thread, so a second
// request of the kind is refused at once rather than queued (and the refusal
// logged: the caller cannot tell it from a cancel); it is released when the
// dialog gives its answer. The answer is given exactly once: by the
// dialog when it finishes, or, if the dialog (or the call posted to show it)
// is destroyed first, as the default-constructed negative answer.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace gui {

template <class R>
class Completion {
 public:
  struct Outcome {
    std::mutex mu;  // guards ready, value and wake
    std::condition_variable cv;
    bool ready = false;
    R value{};
    std::function<void()> wake;  // quits the caller's local event loop
  };

  Completion(std::atomic<bool>* busy, std::shared_ptr<Outcome> outcome)
      : busy_(busy), outcome_(std::move(outcome)) {}
  ~Completion() { Finish(R{}); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void Finish(R answer) {
    if (finished_.exchange(true)) return;
    if (busy_ != nullptr) busy_->store(false);
    std::function<void()> wake;
    {
      std::lock_guard lock(outcome_->mu);
      outcome_->value = std::move(answer);
      outcome_->ready = true;
      wake = outcome_->wake;
    }
    outcome_->cv.notify_all();
    if (wake) wake();
  }

 private:
  std::atomic<bool>* busy_;
  std::shared_ptr<Outcome> outcome_;
  std::atomic<bool> finished_{false};
};

// Shows a dialog made by make (on the GUI thread) and waits for the answer
// that answer(dialog) reads when it finishes. busy may be null for kinds
// that can have several windows; kind names the dialog in the log. make
// returning null counts as a failure to create the window.
template <class R, class D>
R RunDialog(std::atomic<bool>* busy, const char* kind, std::function<D*()> make, std::function<R(D*)> answer) {
  using Outcome = typename Completion<R>::Outcome;
  QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return R{};
  if (busy != nullptr && busy->exchange(true)) {
    common::log::Printf("[gui] {} not shown: one is already open", kind);
    return R{};
  }
  auto outcome = std::make_shared<Outcome>();
  auto completion = std::make_shared<Completion<R>>(busy, outcome);

  auto open = [make = std::move(make), answer = std::move(answer), app](std::shared_ptr<Completion<R>> done) {
    D* dlg = make();
    if (dlg == nullptr) return;  // done goes out of scope: refused
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, done, answer](int) {
      done->Finish(answer(dlg));
      dlg->deleteLater();
    });
    // A quitting program closes what is open, so no caller waits forever.
    QObject::connect(app, &QCoreApplication::aboutToQuit, dlg, &QDialog::reject);
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
  };

  if (QThread::currentThread() == app->thread()) {
    QEventLoop loop;
    {
      std::lock_guard lock(outcome->mu);
      outcome->wake = [&loop] { loop.quit(); };
    }
    open(std::move(completion));
    std::unique_lock lock(outcome->mu);
    if (!outcome->ready) {
      lock.unlock();
      loop.exec();  // also ends when the application exits its loops
      lock.lock();
    }
    outcome->wake = nullptr;
    return outcome->ready ? std::move(outcome->value) : R{};
  }

  QMetaObject::invokeMethod(
      app, [open = std::move(open), completion]() mutable { open(std::move(completion)); }, Qt::QueuedConnection);
  completion.reset();  // the posted call owns it now
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->ready; });
  return std::move(outcome->value);
}

}  // namespace gui
