#pragma once
// The one shared pool that runs asynchronous work (server calls, installs, downloads, tool runs).
//
// A task that waits blocks its pool thread, so the pool grows when every thread is busy,
// up to a generous cap: a long tool run must not starve short server calls.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vexil {

class ThreadPool {
public:
  explicit ThreadPool(std::size_t maxThreads = 64) : max_(maxThreads < 1 ? 1 : maxThreads) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ~ThreadPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Queues a task. Whatever escapes a task goes to the unobserved-failure handler (when one
  // is set) and the pool thread survives.
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      lock.unlock();
      wake_.notify_one();
    }
  }

  // Queues a function and gives its result (or its failure) through a future.
  template <class F>
  auto Run(F fn) -> std::future<std::invoke_result_t<F&>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(fn));
    auto future = task->get_future();
    Submit([task] { (*task)(); });
    return future;
  }

  // Blocks until the queue is empty and no task runs (used by tests and at shutdown).
  void WaitIdle() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  }

  // Receives failures that escaped a task and that nobody retrieved. Set once at start-up
  // (the exception handler reports them as unobserved); it must not throw.
  static void SetUnobservedHandler(void (*handler)(const std::exception_ptr&) noexcept) noexcept {
    UnobservedHandler().store(handler);
  }

  static ThreadPool& Shared() {
    static ThreadPool pool;
    return pool;
  }

private:
  static std::atomic<void (*)(const std::exception_ptr&) noexcept>& UnobservedHandler() noexcept {
    static std::atomic<void (*)(const std::exception_ptr&) noexcept> handler{nullptr};
    return handler;
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        task();
      } catch (...) {
        if (auto handler = UnobservedHandler().load()) handler(std::current_exception());
      }
      // What the task holds goes before the lock is taken again: letting it go may queue
      // more work (a reply never given is answered from its last holder's destructor).
      task = nullptr;
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) drained_.notify_all();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace vexil
