#include "app/runtime.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace qmx {

namespace {

// The runtime whose worker pool the current thread belongs to, if any: run_blocking uses it to
// tell a waiting worker from any other caller.
thread_local const AsyncRuntime* t_worker_of = nullptr;

std::string cancelled_message(uint64_t number) {
  return fmt::format("task {} was cancelled", number);
}

}  // namespace

std::string task_panic_message(uint64_t number, const std::string* text) {
  if (text == nullptr) return fmt::format("task {} panicked", number);
  return fmt::format("task {} panicked with message \"{}\"", number, *text);
}

AsyncRuntime::AsyncRuntime(RuntimeSizes sizes) : m_sizes(sizes) {
  if (m_sizes.workers == 0) m_sizes.workers = 1;
  if (m_sizes.blocking_max == 0) m_sizes.blocking_max = 1;
}

AsyncRuntime::~AsyncRuntime() {
  std::deque<Job> cancelled;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    cancelled = std::move(m_workers.queue);
    for (Job& job : m_blocking.queue) cancelled.push_back(std::move(job));
    m_workers.queue.clear();
    m_blocking.queue.clear();
  }
  m_workers.wake.notify_all();
  m_blocking.wake.notify_all();
  for (Job& job : cancelled) {
    try {
      job.settle(fail(cancelled_message(job.number)));
    } catch (...) {
      // A responder that throws has nobody left to tell.
    }
  }
  // No thread is added once stopping is set, so the lists no longer change.
  for (std::thread& thread : m_workers.threads) thread.join();
  for (std::thread& thread : m_blocking.threads) thread.join();
}

void AsyncRuntime::add_thread(Pool& pool) {
  pool.threads.emplace_back([this, &pool] { worker_loop(pool); });
}

uint64_t AsyncRuntime::spawn(TaskBody body, TaskSettle settle) {
  uint64_t number = 0;
  {
    std::lock_guard lock(m_mutex);
    number = m_next_number++;
    if (!m_stopping) {
      m_workers.queue.push_back(Job{number, std::move(body), std::move(settle)});
      // Waiting workers do not count: they hold their thread but do no work.
      const size_t working = m_workers.threads.size() - m_waiting_workers;
      if (m_workers.queue.size() > m_workers.idle && working < m_sizes.workers) {
        add_thread(m_workers);
      }
      m_workers.wake.notify_one();
      return number;
    }
  }
  settle(fail(cancelled_message(number)));
  return number;
}

Result<std::string> AsyncRuntime::run_blocking(TaskBody work) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto outcome = promise->get_future();
  const bool from_worker = t_worker_of == this;
  {
    std::unique_lock lock(m_mutex);
    const uint64_t number = m_next_number++;
    if (m_stopping) return fail(cancelled_message(number));
    m_blocking.queue.push_back(Job{number, std::move(work), [promise](Result<std::string> result) {
                                     promise->set_value(std::move(result));
                                   }});
    if (m_blocking.queue.size() > m_blocking.idle &&
        m_blocking.threads.size() < m_sizes.blocking_max) {
      add_thread(m_blocking);
    }
    m_blocking.wake.notify_one();
    if (from_worker) {
      // This worker is about to wait: give the tasks behind it a thread of their own.
      ++m_waiting_workers;
      const size_t working = m_workers.threads.size() - m_waiting_workers;
      if (m_workers.queue.size() > m_workers.idle && working < m_sizes.workers) {
        add_thread(m_workers);
      }
    }
  }
  Result<std::string> result = outcome.get();
  if (from_worker) {
    std::lock_guard lock(m_mutex);
    --m_waiting_workers;
  }
  return result;
}

void AsyncRuntime::worker_loop(Pool& pool) {
  if (&pool == &m_workers) t_worker_of = this;
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&] { return m_stopping || !pool.queue.empty(); });
    --pool.idle;
    if (pool.queue.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

void AsyncRuntime::run_job(Job& job) {
  Result<std::string> outcome = [&]() -> Result<std::string> {
    try {
      return job.body();
    } catch (const std::exception& error) {
      const std::string text = error.what();
      return fail(task_panic_message(job.number, &text));
    } catch (const std::string& text) {
      return fail(task_panic_message(job.number, &text));
    } catch (const char* text) {
      const std::string copy = text == nullptr ? std::string() : std::string(text);
      return fail(task_panic_message(job.number, text == nullptr ? nullptr : &copy));
    } catch (...) {
      return fail(task_panic_message(job.number, nullptr));
    }
  }();
  // Drop the body (and what it holds) before answering.
  job.body = nullptr;
  try {
    job.settle(std::move(outcome));
  } catch (...) {
    // The responder is the last party to tell; its own failure goes nowhere.
  }
}

}  // namespace qmx
