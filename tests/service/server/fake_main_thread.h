#pragma once
// A stand-in for the application's main thread: runs routines handed to it one at a time, in
// order, on its own thread, and carries their exceptions back to the caller.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace printrelay::testing {

class FakeMainThread {
 public:
  FakeMainThread() : thread_([this] { Loop(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Call(const std::function<void()>& routine) {
    Entry entry{&routine, nullptr, false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&entry);
    wake_.notify_all();
    wake_.wait(lock, [&] { return entry.done; });
    if (entry.failure) std::rethrow_exception(entry.failure);
  }

  bool IsMainThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Entry {
    const std::function<void()>* routine;
    std::exception_ptr failure;
    bool done = false;
  };

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Entry* entry = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*entry->routine)();
      } catch (...) {
        entry->failure = std::current_exception();
      }
      lock.lock();
      entry->done = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry*> queue_;
  bool ended_ = false;
  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace printrelay::testing
