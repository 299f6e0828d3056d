#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace {

// Collects the one outcome of a task; a second settle would break the promise and fail.
struct Outcome {
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> future = promise.get_future();
  TaskSettle settle() {
    return [this](Result<std::string> result) { promise.set_value(std::move(result)); };
  }
  Result<std::string> get() { return future.get(); }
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
  EXPECT_EQ(outcome.get().error(), expected);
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
  EXPECT_EQ(ok.get().value(), "{\"a\":1}");
  EXPECT_NE(task_thread, std::this_thread::get_id());
  EXPECT_EQ(rejected.get().error(), "No completion report exists yet.");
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
        EXPECT_EQ(value.value(), "1");
        return runtime.run_blocking(
            []() -> Result<std::string> { throw std::logic_error("batch body failed"); });
      },
      outcome.settle());
  const std::string error = outcome.get().error();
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
      released.wait();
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
  EXPECT_EQ(third.get().value(), "released");
  EXPECT_EQ(first.get().value(), "done");
  EXPECT_EQ(second.get().value(), "done");
}

// Two batches at once each hold a blocking thread to their end: the pool must run them side by
// side (each waits here until the other has started), and typed values come back whole.
TEST(AsyncRuntime, BlockingWorkRunsSideBySide) {
  AsyncRuntime runtime;
  std::latch both_started(2);
  Outcome first;
  Outcome second;
  auto batch = [&](int number) {
    return [&runtime, &both_started, number]() -> Result<std::string> {
      auto value = runtime.run_blocking<std::vector<int>>(
          [&both_started, number]() -> Result<std::vector<int>> {
            both_started.arrive_and_wait();
            return std::vector<int>{number, number};
          });
      if (!value) return fail(value.error());
      return std::to_string((*value)[0] + (*value)[1]);
    };
  };
  runtime.spawn(batch(1), first.settle());
  runtime.spawn(batch(2), second.settle());
  EXPECT_EQ(first.get().value(), "2");
  EXPECT_EQ(second.get().value(), "4");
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
          released.wait();
          return "first";
        },
        [&](const Result<std::string>& r) {
          first = r.value_or("");
          ++settled;
        });
    started.get_future().wait();
    // Queued behind the running task; the destructor cancels it, and only then does the running
    // task end, so the destructor has to wait for it.
    runtime.spawn([]() -> Result<std::string> { return "never"; },
                  [&](const Result<std::string>& r) {
                    second = r ? *r : r.error();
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
  EXPECT_EQ(outcome.get().value(), "null");
}

}  // namespace
}  // namespace qmx
