#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexil {
namespace {

// Escaped failures of every pool in this program go to one handler; the tests that use it
// reset it when they end.
std::mutex escapedMutex;
std::vector<std::string> escaped;

void RecordEscaped(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::lock_guard lock(escapedMutex);
    escaped.emplace_back(e.what());
  } catch (...) {
  }
}

// A task that waits for a later one must not starve it: the pool grows while every thread is
// busy, so the later task gets a thread of its own.
TEST(ThreadPoolTest, AWaitingTaskGetsTheLaterTaskItWaitsForRun) {
  std::promise<void> later;  // outlives the pool, which joins its threads when it goes
  ThreadPool pool;
  auto first = pool.Run([done = later.get_future()]() mutable {
    done.wait();
    return 1;
  });
  pool.Submit([&later] { later.set_value(); });
  EXPECT_EQ(first.get(), 1);
}

// At the cap, tasks wait in the queue and one thread runs them in the order they came.
TEST(ThreadPoolTest, AtTheCapTasksQueueAndRunInOrder) {
  std::latch gate(1);
  std::vector<int> order;  // only the pool's one thread writes it until WaitIdle returns
  ThreadPool pool(1);
  pool.Submit([&] { gate.wait(); });
  for (int i = 0; i < 20; ++i) pool.Submit([&order, i] { order.push_back(i); });
  gate.count_down();
  pool.WaitIdle();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// A failure that nobody retrieves goes to the handler, and the thread goes on with the queue;
// one given through Run's future stays with the future.
TEST(ThreadPoolTest, FailuresReachTheHandlerOrTheFutureAndThePoolGoesOn) {
  ThreadPool::SetUnobservedHandler(&RecordEscaped);
  {
    std::lock_guard lock(escapedMutex);
    escaped.clear();
  }
  ThreadPool pool(1);
  pool.Submit([] { throw std::runtime_error("nobody waits for this"); });
  auto failed = pool.Run([]() -> int { throw std::length_error("given to the caller"); });
  auto after = pool.Run([] { return std::string("still running"); });
  EXPECT_THROW(failed.get(), std::length_error);
  EXPECT_EQ(after.get(), "still running");
  pool.WaitIdle();
  ThreadPool::SetUnobservedHandler(nullptr);
  std::lock_guard lock(escapedMutex);
  EXPECT_EQ(escaped, std::vector<std::string>{"nobody waits for this"});
}

// A failure given through a future may be freed on the pool thread after the caller has read
// it, when the pool thread holds the task's state last. The exception's own count, kept inside
// the standard library, orders the two; the caller's copy of the message is whole.
TEST(ThreadPoolTest, AFailureReadByTheCallerMayBeFreedByThePoolThreadAfterwards) {
  std::atomic<bool> read{false};
  auto task = std::make_shared<std::packaged_task<void()>>(
      [] { throw std::runtime_error("a failure whose message is long enough to be on the heap"); });
  auto future = task->get_future();
  std::string message;
  {
    ThreadPool pool(1);
    // The pool thread keeps the task until the caller has read the failure; relaxed, so that
    // the wait itself orders nothing.
    pool.Submit([task = std::exchange(task, nullptr), &read] {
      (*task)();
      while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    try {
      // The future goes while the failure unwinds, before the message is read.
      [held = std::move(future)]() mutable { held.get(); }();
    } catch (const std::exception& e) {
      message = e.what();
    }
    read.store(true, std::memory_order_relaxed);
  }
  EXPECT_EQ(message, "a failure whose message is long enough to be on the heap");
}

// What a task holds is let go off the pool's lock: letting go may queue more work (a reply
// that was never given is answered, and its report sent, from the last holder's destructor).
TEST(ThreadPoolTest, WhatATaskHoldsMayQueueMoreWhenItIsLetGo) {
  struct QueuesOnRelease {
    ThreadPool* pool;
    std::shared_ptr<std::promise<void>> queued;
    ~QueuesOnRelease() {
      if (pool) pool->Submit([queued = queued] { queued->set_value(); });
    }
    QueuesOnRelease(ThreadPool* p, std::shared_ptr<std::promise<void>> q) : pool(p), queued(std::move(q)) {}
    QueuesOnRelease(QueuesOnRelease&& other) noexcept : pool(std::exchange(other.pool, nullptr)), queued(other.queued) {}
  };
  auto queued = std::make_shared<std::promise<void>>();
  auto ran = queued->get_future();
  ThreadPool pool(1);
  pool.Submit([held = std::make_shared<QueuesOnRelease>(&pool, queued)] {});
  ran.get();
  pool.WaitIdle();
}

// WaitIdle returns only once the queue is empty and no task runs, across every thread; the
// destructor runs what is still queued before it joins.
TEST(ThreadPoolTest, WaitIdleAndTheDestructorFinishEveryQueuedTask) {
  std::atomic<int> ran{0};
  std::latch gate(1);
  {
    ThreadPool pool(4);
    for (int i = 0; i < 200; ++i) pool.Submit([&ran] { ran.fetch_add(1); });
    pool.WaitIdle();
    EXPECT_EQ(ran.load(), 200);
    pool.Submit([&gate] { gate.wait(); });
    for (int i = 0; i < 50; ++i) pool.Submit([&ran] { ran.fetch_add(1); });
    gate.count_down();
  }
  EXPECT_EQ(ran.load(), 250);
}

}  // namespace
}  // namespace vexil
