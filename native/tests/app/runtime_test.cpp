#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace {

// How long a test waits for anything the runtime should do at once. A fault that leaves a task
// unanswered or a thread blocked then fails the test with a message instead of hanging the
// suite; the limit is far above what the slowest build (sanitizers, a loaded machine) needs.
constexpr auto k_wait_limit = std::chrono::seconds(30);

std::string text_of(const Result<std::string>& result) { return result ? *result : result.error(); }

// Collects the one outcome of a task. The state is shared with the settle function, so a task
// settled after a failed test has left its scope writes into nothing that is gone.
struct Outcome {
  std::shared_ptr<std::promise<Result<std::string>>> promise =
      std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> future = promise->get_future();
  // Counted from the outcome's making, so that the outcomes of one test give up together.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + k_wait_limit;
  TaskSettle settle() const {
    return
        [promise = promise](Result<std::string> result) { promise->set_value(std::move(result)); };
  }
  Result<std::string> get() {
    if (future.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "the task was not settled within " << k_wait_limit.count() << " s";
      return fail("not settled");
    }
    return future.get();
  }
  // The answer's text or its message, whichever it is.
  std::string text() { return text_of(get()); }
};

// Waits for `signal` in a body; false when it does not come in time.
bool wait_for_signal(const std::shared_future<void>& signal) {
  return signal.wait_for(k_wait_limit) == std::future_status::ready;
}

// A meeting point of `count` threads that gives up (false) instead of waiting for ever.
class Meeting {
 public:
  explicit Meeting(int count) : m_left(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(m_mutex);
    if (--m_left == 0) m_all_here.notify_all();
    return m_all_here.wait_for(lock, k_wait_limit, [&] { return m_left <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_all_here;
  int m_left;
};

struct PanicCase {
  std::string name;
  std::function<void()> thrower;
  std::string message;  // with {n} in place of the task's number
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

class TaskPanic : public testing::TestWithParam<PanicCase> {};

TEST_P(TaskPanic, BecomesTheRejection) {
  AsyncRuntime runtime;
  Outcome outcome;
  const PanicCase& c = GetParam();
  const uint64_t number = runtime.spawn(
      [&]() -> Result<std::string> {
        c.thrower();
        return "null";
      },
      outcome.settle());
  std::string expected = c.message;
  expected.replace(expected.find("{n}"), 3, std::to_string(number));
  EXPECT_EQ(outcome.text(), expected);
}

const PanicCase kPanicCases[] = {
    {"StdException", [] { throw std::runtime_error("index out of range"); },
     "task {n} panicked with message \"index out of range\""},
    {"Text", [] { throw std::string("bad state"); },
     "task {n} panicked with message \"bad state\""},
    {"CString", [] { throw "oops"; }, "task {n} panicked with message \"oops\""},
    {"NoText", [] { throw 42; }, "task {n} panicked"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TaskPanic, testing::ValuesIn(kPanicCases),
                         [](const testing::TestParamInfo<PanicCase>& param) {
                           return param.param.name;
                         });

TEST(AsyncRuntime, AnswersTheBodysValueOrMessageOffTheCallersThread) {
  AsyncRuntime runtime;
  Outcome ok;
  Outcome rejected;
  std::thread::id task_thread;
  runtime.spawn(
      [&]() -> Result<std::string> {
        task_thread = std::this_thread::get_id();
        return "{\"a\":1}";
      },
      ok.settle());
  runtime.spawn([]() -> Result<std::string> { return fail("No completion report exists yet."); },
                rejected.settle());
  EXPECT_EQ(ok.text(), "{\"a\":1}");
  EXPECT_NE(task_thread, std::this_thread::get_id());
  EXPECT_EQ(rejected.text(), "No completion report exists yet.");
}

// Captured by a body: says when its destructor has finished. The destructor takes a moment, so
// that an answer given while it still runs on another thread is caught too.
struct HeldByBody {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  struct Mark {
    explicit Mark(std::shared_ptr<std::atomic<bool>> flag) : gone(std::move(flag)) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    std::shared_ptr<std::atomic<bool>> gone;
    ~Mark() {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gone->store(true);
    }
  };
  std::shared_ptr<Mark> mark = std::make_shared<Mark>(gone);
};

// Whoever receives an answer may rely on the call being over: what the body held (the page's
// payload, a copy of the context, a batch's options) must be released before the answer goes
// out, not after it on the runtime's thread.
TEST(AsyncRuntime, WhatABodyHoldsIsGoneBeforeItsAnswer) {
  AsyncRuntime runtime;
  HeldByBody task;
  Outcome outcome;
  runtime.spawn([mark = std::move(task.mark)]() -> Result<std::string> { return "null"; },
                [gone = task.gone, settle = outcome.settle()](Result<std::string> result) {
                  settle(gone->load() ? std::move(result) : fail("the task's body outlived it"));
                });
  const Result<std::string> answer = outcome.get();
  EXPECT_EQ(text_of(answer), "null");

  HeldByBody work;
  const Result<std::string> done = runtime.run_blocking(
      [mark = std::move(work.mark)]() -> Result<std::string> { return "done"; });
  EXPECT_TRUE(work.gone->load()) << "the blocking work's body outlived its answer";
  EXPECT_EQ(text_of(done), "done");
}

TEST(AsyncRuntime, BlockingWorkRunsOnItsOwnPoolAndPanicsAreDescribed) {
  AsyncRuntime runtime;
  Outcome outcome;
  std::thread::id task_thread;
  std::thread::id work_thread;
  runtime.spawn(
      [&]() -> Result<std::string> {
        task_thread = std::this_thread::get_id();
        auto value = runtime.run_blocking([&]() -> Result<std::string> {
          work_thread = std::this_thread::get_id();
          return "1";
        });
        EXPECT_EQ(text_of(value), "1");
        return runtime.run_blocking(
            []() -> Result<std::string> { throw std::logic_error("batch body failed"); });
      },
      outcome.settle());
  const std::string error = outcome.text();
  EXPECT_NE(task_thread, work_thread);
  EXPECT_TRUE(error.starts_with("task ")) << error;
  EXPECT_TRUE(error.ends_with(" panicked with message \"batch body failed\"")) << error;
}

// Two tasks waiting on blocking work that only ends when a third task has run: with a single
// worker, the waiting ones must not starve it.
TEST(AsyncRuntime, WaitingTasksDoNotStarveOthers) {
  AsyncRuntime runtime(RuntimeSizes{1, 8});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Outcome first;
  Outcome second;
  Outcome third;
  auto waiting_task = [&]() -> Result<std::string> {
    return runtime.run_blocking([released]() -> Result<std::string> {
      if (!wait_for_signal(released)) return fail("the third task never ran");
      return "done";
    });
  };
  runtime.spawn(waiting_task, first.settle());
  runtime.spawn(waiting_task, second.settle());
  runtime.spawn(
      [&]() -> Result<std::string> {
        release.set_value();
        return "released";
      },
      third.settle());
  EXPECT_EQ(third.text(), "released");
  EXPECT_EQ(first.text(), "done");
  EXPECT_EQ(second.text(), "done");
}

// Two batches at once each hold a blocking thread to their end: the pool must run them side by
// side (each waits here until the other has started), and typed values come back whole.
TEST(AsyncRuntime, BlockingWorkRunsSideBySide) {
  AsyncRuntime runtime;
  auto both_started = std::make_shared<Meeting>(2);
  Outcome first;
  Outcome second;
  auto batch = [&](int number) {
    return [&runtime, both_started, number]() -> Result<std::string> {
      auto value = runtime.run_blocking<std::vector<int>>(
          [both_started, number]() -> Result<std::vector<int>> {
            if (!both_started->arrive_and_wait()) return fail("the other batch never started");
            return std::vector<int>{number, number};
          });
      if (!value) return fail(value.error());
      return std::to_string((*value)[0] + (*value)[1]);
    };
  };
  runtime.spawn(batch(1), first.settle());
  runtime.spawn(batch(2), second.settle());
  EXPECT_EQ(first.text(), "2");
  EXPECT_EQ(second.text(), "4");
}

TEST(AsyncRuntime, ShutdownCancelsQueuedTasksAndAnswersEveryCall) {
  std::atomic<int> settled{0};
  std::string first;
  std::string second;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    AsyncRuntime runtime(RuntimeSizes{1, 1});
    runtime.spawn(
        [&]() -> Result<std::string> {
          started.set_value();
          if (!wait_for_signal(released)) return "never released";
          return "first";
        },
        [&](const Result<std::string>& r) {
          first = r.value_or("");
          ++settled;
        });
    ASSERT_EQ(started.get_future().wait_for(k_wait_limit), std::future_status::ready)
        << "the first task never started";
    // Queued behind the running task; the destructor cancels it, and only then does the running
    // task end, so the destructor has to wait for it.
    runtime.spawn([]() -> Result<std::string> { return "never"; },
                  [&](const Result<std::string>& r) {
                    second = text_of(r);
                    ++settled;
                    release.set_value();
                  });
  }
  EXPECT_EQ(settled.load(), 2);
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "task 2 was cancelled");

  AsyncRuntime stopped_later;
  Outcome outcome;
  stopped_later.spawn([]() -> Result<std::string> { return "null"; }, outcome.settle());
  EXPECT_EQ(outcome.text(), "null");
}

}  // namespace
}  // namespace qmx
