/*
 * Tests PageBridge, which takes a call message from the page, runs a permitted service or program
 * command, and hands one JSON answer to the page's reply sink on the main thread. FakeMain plays
 * the main loop: tasks posted from other threads wait in its queue until the test calls
 * run_pending, so each test can check what has happened before and after the main thread runs.
 * Sinks made by sink_into record each answer, the thread it arrived on and when and where the sink
 * was released. test_service picks its behaviour from the global g_reply, which SetUp resets
 * before each test.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include "shell/shell_app.h"

namespace qmx {
namespace {

// A main loop in miniature: tasks posted from other threads wait in a queue until the test,
// which plays the main thread, runs them.
struct FakeMain {
  // Captured when the fixture is built on the test thread, so that thread counts as the main
  // thread in every check below.
  std::thread::id main_id = std::this_thread::get_id();
  std::mutex mutex;
  std::deque<std::function<void()>> queue;

  // Returns the PostToMain hook given to the bridge. A task posted from the main thread runs at
  // once, inline; one posted from any other thread is queued under the mutex until run_pending.
  // The lambda captures this, so the FakeMain must outlive every holder of the hook.
  PostToMain post() {
    return [this](std::function<void()> task) {
      if (std::this_thread::get_id() == main_id) return task();
      std::lock_guard lock(mutex);
      queue.push_back(std::move(task));
    };
  }
  // Drains the queue on the calling thread, including tasks that running tasks post meanwhile.
  // Each task is moved out and the lock released before it runs, so a task that posts again does
  // not deadlock on the mutex.
  void run_pending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }
};

// Every answer a sink received, and on which thread; and when sinks were destroyed.
struct Replies {
  std::vector<std::string> texts;
  // Parallel to texts: threads[i] is the thread on which texts[i] arrived.
  std::vector<std::thread::id> threads;
  int sinks_destroyed = 0;
  std::vector<std::thread::id> destroyed_on;
};

// Held through a shared_ptr by the sink's lambda, so its destructor runs when the last copy of the
// sink is destroyed and records that moment and its thread. Copying is deleted so that one guard
// counts exactly one release.
struct SinkGuard {
  explicit SinkGuard(Replies* into) : replies(into) {}
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;
  Replies* replies;
  ~SinkGuard() {
    ++replies->sinks_destroyed;
    replies->destroyed_on.push_back(std::this_thread::get_id());
  }
};

ReplySink sink_into(Replies& replies) {
  // The lambda captures replies by reference, so replies must outlive the sink and every copy of
  // it.
  auto guard = std::make_shared<SinkGuard>(&replies);
  return [&replies, guard](std::string text) {
    replies.texts.push_back(std::move(text));
    replies.threads.push_back(std::this_thread::get_id());
  };
}

// What the test service does with its responder.
enum class Reply { now, twice, drop, from_worker, keep, throws };

// Global because test_service is a plain function with no other place for state; SetUp puts it
// back to now.
Reply g_reply = Reply::now;
Responder g_kept;  // the responder of a call answered later by the test itself

// In the now case the answer is the arguments printed back as compact JSON, so {"a":1} comes back
// as the value {"a":1}. The from_worker case joins its thread, so the answer has been given off
// the main thread by the time the service returns.
void test_service(ShellApp&, const Json& args, const Responder& respond) {
  switch (g_reply) {
    case Reply::now:
      return respond(to_compact_json(args));
    case Reply::twice:
      respond(std::string("1"));
      return respond(std::string("2"));
    case Reply::drop:
      return;
    case Reply::from_worker:
      std::thread([respond]() { respond(std::string("\"worker\"")); }).join();
      return;
    case Reply::keep:
      g_kept = respond;
      return;
    case Reply::throws:
      throw std::runtime_error("broken");
  }
}

// Claims only load_settings and answers it with an empty map; any other name returns false and
// stays unclaimed, which the UnknownCommand case shows ending as not found.
bool test_commands(std::string_view name, CommandPayload, const AppContext&, Responder respond) {
  if (name != "load_settings") return false;
  respond(std::string("{}"));
  return true;
}

// A call as the relay script sends it: the page's arguments as their JSON text.
std::string message(std::string_view origin, std::string_view name, std::string_view args = "{}") {
  // The args field is a JSON string holding the arguments' text rather than nested JSON, so a call
  // can carry arguments such as "{" that do not parse.
  return to_compact_json(Json{{"origin", origin}, {"name", name}, {"args", args}});
}

// Arguments nested `depth` lists deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BridgeTest : public testing::Test {
 protected:
  // The main window's permission set lists only test.echo, so test.unlisted is registered yet
  // refused. app.permissions points at the fixture's own member, which lives as long as app.
  void SetUp() override {
    permissions = PermissionSet{"main", {"test.echo"}, {}};
    app.permissions = &permissions;
    app.services.push_back(ShellService{"test.echo", test_service});
    app.services.push_back(ShellService{"test.unlisted", test_service});
    app.command_handler = test_commands;
    g_reply = Reply::now;
    g_kept = nullptr;
  }
  // Drops any responder still kept so it does not carry over into the next test.
  void TearDown() override { g_kept = nullptr; }

  PermissionSet permissions;
  ShellApp app;
  FakeMain main;
};

struct CallCase {
  std::string name;
  Reply reply;
  std::string message;
  std::string answer;
};
// gtest prints a parameter through PrintTo; printing only the name keeps failure output short.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class BridgeCalls : public BridgeTest, public testing::WithParamInterface<CallCase> {};

// Each call is answered exactly once, on the main thread, and its sink is then released there.
TEST_P(BridgeCalls, AnswersEveryCallExactlyOnceOnTheMainThread) {
  const CallCase& c = GetParam();
  g_reply = c.reply;
  Replies replies;
  {
    // The bridge is destroyed at the closing brace, before the checks, so every sink it still
    // holds has been released by then and exactly one release can be expected.
    PageBridge bridge(app, main.post());
    bridge.receive(c.message, sink_into(replies));
    main.run_pending();
  }
  // ASSERT rather than EXPECT, because the front() calls below need at least one element.
  ASSERT_EQ(replies.texts, std::vector<std::string>{c.answer});
  EXPECT_EQ(replies.threads.front(), main.main_id);
  EXPECT_EQ(replies.sinks_destroyed, 1);
  EXPECT_EQ(replies.destroyed_on.front(), main.main_id);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeCalls,
    testing::Values(
        CallCase{"ServiceAnswersAtOnce", Reply::now,
                 message("qmx://app", "test.echo", R"({"a":1})"), R"({"ok":true,"value":{"a":1}})"},
        CallCase{"ProgramCommand", Reply::now, message("qmx://app", "load_settings"),
                 R"({"ok":true,"value":{}})"},
        CallCase{"AnsweredTwiceKeepsTheFirst", Reply::twice, message("qmx://app", "test.echo"),
                 R"({"ok":true,"value":1})"},
        CallCase{"DroppedResponder", Reply::drop, message("qmx://app", "test.echo"),
                 R"({"ok":false,"error":"Command test.echo ended without an answer"})"},
        CallCase{"ServiceThatThrows", Reply::throws, message("qmx://app", "test.echo"),
                 R"({"ok":false,"error":"Command test.echo ended without an answer"})"},
        CallCase{"AnswerFromAWorkerThread", Reply::from_worker, message("qmx://app", "test.echo"),
                 R"({"ok":true,"value":"worker"})"},
        CallCase{"BadJson", Reply::now, "{\"name\":",
                 R"({"ok":false,"error":"The page sent a call that is not valid JSON: )"
                 R"(parse error at line 1, column 9: )"
                 R"(syntax error while parsing value - unexpected end of input; expected )"
                 R"('[', '{', or a literal"})"},
        CallCase{
            "JsonThatIsNoMap", Reply::now, "[1]",
            R"({"ok":false,"error":"The page sent a call that is not valid JSON: not a map"})"},
        CallCase{"ArgumentsThatAreNoJson", Reply::now, message("qmx://app", "test.echo", "{"),
                 R"({"ok":false,"error":"The page sent a call that is not valid JSON: )"
                 R"(parse error at line 1, column 2: )"
                 R"(syntax error while parsing object key - unexpected end of input; )"
                 R"(expected string literal"})"},
        CallCase{"NullArgumentsAreAnEmptyMap", Reply::now,
                 message("qmx://app", "test.echo", "null"), R"({"ok":true,"value":{}})"},
        CallCase{"ArgumentsNestedTooDeep", Reply::now,
                 message("qmx://app", "test.echo", nested(200000)),
                 R"({"ok":false,"error":"The page sent a call that is not valid JSON: )"
                 R"(recursion limit exceeded"})"},
        CallCase{"UnknownCommand", Reply::now, message("qmx://app", "no_such_command"),
                 R"({"ok":false,"error":"Command no_such_command not found"})"},
        CallCase{"UnlistedService", Reply::now, message("qmx://app", "test.unlisted"),
                 R"({"ok":false,"error":"Command test.unlisted not allowed by ACL"})"},
        CallCase{"CommandFromAnotherOrigin", Reply::now, message("null", "load_settings"),
                 R"({"ok":false,"error":"Command load_settings not allowed by ACL"})"},
        CallCase{"ServiceFromAnotherOrigin", Reply::now,
                 message("https://example.com", "test.echo"),
                 R"({"ok":false,"error":"Command test.echo not allowed by ACL"})"}),
    [](const testing::TestParamInfo<CallCase>& param) { return param.param.name; });

// A worker's answer waits for the main loop; the sink never runs on the worker.
TEST_F(BridgeTest, WorkerAnswersWaitForTheMainThread) {
  // keep makes the service store its responder in g_kept and return without answering.
  g_reply = Reply::keep;
  Replies replies;
  PageBridge bridge(app, main.post());
  bridge.receive(message("qmx://app", "test.echo"), sink_into(replies));
  // std::exchange empties g_kept, so the worker holds the only copy of the responder.
  std::thread([responder = std::exchange(g_kept, nullptr)]() {
    responder(std::string("7"));
  }).join();
  // After the join the answer has been given, yet nothing has reached the sink and it is still
  // alive: both wait in FakeMain's queue.
  EXPECT_TRUE(replies.texts.empty());
  EXPECT_EQ(replies.sinks_destroyed, 0);
  // Only now, on the main thread, is the answer delivered and the sink released.
  main.run_pending();
  EXPECT_EQ(replies.texts, std::vector<std::string>{R"({"ok":true,"value":7})"});
  EXPECT_EQ(replies.destroyed_on, std::vector<std::thread::id>{main.main_id});
}

// A late answer, after the call was settled or after the view went, reaches no page; the sink
// is still released on the main thread.
TEST_F(BridgeTest, LateAnswersAfterSettlingOrClosingAreDropped) {
  g_reply = Reply::keep;
  Replies settled;
  Replies closed;
  PageBridge bridge(app, main.post());
  bridge.receive(message("qmx://app", "test.echo"), sink_into(settled));
  Responder first = std::exchange(g_kept, nullptr);
  // Given on the main thread, so this first answer settles the call at once.
  first(std::string("1"));
  main.run_pending();
  // A second answer from a worker after settling must not reach the page.
  std::thread([first]() { first(std::string("2")); }).join();
  main.run_pending();
  EXPECT_EQ(settled.texts, std::vector<std::string>{R"({"ok":true,"value":1})"});

  bridge.receive(message("qmx://app", "test.echo"), sink_into(closed));
  Responder late = std::exchange(g_kept, nullptr);
  // The view closes before the late answer is given, so that answer must reach no page.
  bridge.close();
  std::thread([late = std::move(late)]() mutable {
    late(std::string("3"));
    // Destroying the last responder copy on the worker still leaves the sink's release to the main
    // thread, as the destroyed_on check below requires.
    late = nullptr;
  }).join();
  main.run_pending();
  EXPECT_TRUE(closed.texts.empty());
  EXPECT_EQ(closed.destroyed_on, std::vector<std::thread::id>{main.main_id});
}

// The relay's key comes before the first space; a message without one has no sender to answer.
TEST(RelayMessage, SplitsTheKeyFromTheCall) {
  // The key k1-2 ends at the first space; the space inside "a b" belongs to the call.
  const auto message = split_relay_message("k1-2 {\"name\":\"a b\"}");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->key, "k1-2");
  EXPECT_EQ(message->call, "{\"name\":\"a b\"}");
  // An empty message, one with no space and one that starts with a space all yield no key.
  for (std::string_view keyless : {"", "{}", " {}"}) {
    EXPECT_FALSE(split_relay_message(keyless).has_value()) << keyless;
  }
}

}  // namespace
}  // namespace qmx
