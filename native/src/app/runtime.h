#pragma once

// The asynchronous runtime: a small pool of worker threads for tasks (the asynchronous commands)
// and a separate pool for blocking work (a whole batch runs to its end on one of its threads),
// so that no long call holds the thread that answers the page. Start-up registers one runtime in
// the application context's state registry, where the dispatcher finds it by type.
//
// Every task and every piece of blocking work gets a number from one counter, starting at 1. A
// body that throws ends as the failure "task {n} panicked with message \"{text}\"" (or
// "task {n} panicked" when what it threw carries no text); a task that never ran because the
// runtime shut down first ends as "task {n} was cancelled".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qmx {

// A task's or a blocking work's body; its value is the compact JSON text of the answer.
using TaskBody = std::function<Result<std::string>()>;
// Receives the task's outcome exactly once.
using TaskSettle = std::function<void(Result<std::string>)>;

struct RuntimeSizes {
  size_t workers = 2;        // worker threads that are not waiting for blocking work
  size_t blocking_max = 64;  // threads of the blocking pool, made on demand and kept
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(RuntimeSizes sizes = {});
  // Cancels the tasks that have not started (each is settled as cancelled) and waits for the
  // running ones and for the blocking work already handed off, so a process that must end at
  // once while a batch runs exits without destroying its runtime. Must not run on one of the
  // runtime's own threads (a task holding the last reference to it).
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues `body` as a task; returns at once. `settle` is called exactly once, on the thread
  // that ran the task (or, when the runtime is already shutting down, at once on the caller's).
  // Returns the task's number.
  uint64_t spawn(TaskBody body, TaskSettle settle);

  // Runs `work` on a thread of the blocking pool and waits for its end; callable from a task (the
  // worker pool then makes up for the waiting worker, so other tasks keep running) or from any
  // other thread. A work that throws gives the runtime's description of its end.
  Result<std::string> run_blocking(TaskBody work);

  // The same for work with a value of any type: `runtime.run_blocking<CompletionReport>(work)`.
  template <class T>
  Result<T> run_blocking(std::function<Result<T>()> work) {
    auto value = std::make_shared<std::optional<T>>();
    auto done = run_blocking(TaskBody([value, work = std::move(work)]() -> Result<std::string> {
      Result<T> result = work();
      if (!result) return fail(std::move(result.error()));
      value->emplace(std::move(*result));
      return std::string();
    }));
    if (!done) return fail(std::move(done.error()));
    return std::move(**value);
  }

 private:
  struct Job {
    uint64_t number = 0;
    TaskBody body;
    TaskSettle settle;
  };
  struct Pool {
    std::deque<Job> queue;
    std::vector<std::thread> threads;
    size_t idle = 0;
    std::condition_variable wake;
  };

  void worker_loop(Pool& pool);
  void run_job(Job& job);
  void add_thread(Pool& pool);  // m_mutex held

  RuntimeSizes m_sizes;
  std::mutex m_mutex;
  bool m_stopping = false;
  uint64_t m_next_number = 1;
  size_t m_waiting_workers = 0;  // workers inside run_blocking
  Pool m_workers;
  Pool m_blocking;
};

// "task {n} panicked with message \"{text}\"", or "task {n} panicked" without a text.
std::string task_panic_message(uint64_t number, const std::string* text);

}  // namespace qmx
