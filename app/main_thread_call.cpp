#include "app/main_thread_call.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace printrelay {
namespace {

// One waiting call. `ran` stays false unless the routine really ran to its end or raised, so a
// call that the main thread never serviced can only come back as a failure.
struct Call {
  std::function<void()> routine;
  std::exception_ptr failure;
  bool ran = false;
  bool done = false;
};

struct CallQueue {
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<std::shared_ptr<Call>> pending;
  QCoreApplication* application = nullptr;
  QThread* mainThread = nullptr;
  bool shutDown = false;
  bool draining = false;  // main thread only
};

CallQueue& Queue() {
  static CallQueue queue;
  return queue;
}

const char* const kShuttingDown = "The service is shutting down";

// Runs the queued calls one at a time, in order. A routine that opens a modal box starts a
// nested loop that delivers further wake-ups; those return at once and the calls they announce
// run after the current one, so two routines never overlap.
void Drain() {
  CallQueue& q = Queue();
  if (q.draining) return;
  q.draining = true;
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(q.mutex);
      if (q.pending.empty()) break;
      call = q.pending.front();
      q.pending.pop_front();
    }
    std::exception_ptr failure;
    try {
      call->routine();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(q.mutex);
      call->failure = failure;
      call->ran = true;
      call->done = true;
    }
    q.finished.notify_all();
  }
  q.draining = false;
}

}  // namespace

void InstallMainThreadCalls() {
  CallQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  q.application = QCoreApplication::instance();
  q.mainThread = QThread::currentThread();
  q.shutDown = false;
  // Without an application nobody services the queue any more: fail whoever still waits.
  QObject::connect(QCoreApplication::instance(), &QObject::destroyed,
                   [] { ShutDownMainThreadCalls(); });
}

void RunOnMainThread(const std::function<void()>& routine) {
  CallQueue& q = Queue();
  auto call = std::make_shared<Call>();
  call->routine = routine;
  {
    std::unique_lock lock(q.mutex);
    if (q.mainThread == QThread::currentThread()) {
      lock.unlock();
      routine();
      return;
    }
    if (q.shutDown || !q.application) throw std::runtime_error(kShuttingDown);
    q.pending.push_back(call);
    // Posted while the lock is held, so ShutDownMainThreadCalls cannot run between the check
    // above and the post and leave this call waiting for a loop that has ended.
    QMetaObject::invokeMethod(q.application, &Drain, Qt::QueuedConnection);
    q.finished.wait(lock, [&] { return call->done; });
  }
  if (call->failure) std::rethrow_exception(call->failure);
  if (!call->ran) throw std::runtime_error(kShuttingDown);
}

void ShutDownMainThreadCalls() {
  CallQueue& q = Queue();
  {
    std::lock_guard lock(q.mutex);
    q.shutDown = true;
    q.application = nullptr;
    for (auto& call : q.pending) call->done = true;  // ran stays false: they fail
    q.pending.clear();
  }
  q.finished.notify_all();
}

std::size_t PendingMainThreadCalls() {
  CallQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  return q.pending.size();
}

}  // namespace printrelay
