#pragma once

// The bridge between the page and the native side, free of any toolkit: it reads a call that the
// relay script sent, checks it against the permission set, routes it to a shell service or a
// program command, and answers it exactly once, on the main thread, through the call's reply
// sink. The window gives it the way to reach the main thread and one sink per call.
//
// Answers: {"ok":true,"value":...} or {"ok":false,"error":"..."}. Failures: "The page sent a
// call that is not valid JSON: {}", "Command {} not allowed by ACL", "Command {} not found" and
// "Command {} ended without an answer" (a responder dropped unanswered, or a handler that threw).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.h"
#include "support/json.h"

namespace qmx {

struct ShellApp;

// Runs a task on the main thread: at once when called there, else from the main loop.
using PostToMain = std::function<void(std::function<void()>)>;
// Hands one answer's JSON text to the page. Called on the main thread at most once per call.
using ReplySink = std::function<void(std::string reply)>;

// One call of the page as the relay script stamps it: {"origin", "name", "args"}, where origin
// is the own origin of the top frame's document, the only one with a relay ("null" for an opaque
// one), and args the JSON text of the page's arguments.
struct PageCall {
  std::string origin;
  std::string name;
  Json args = Json::object();
};

// Fails with "The page sent a call that is not valid JSON: {}" (the parser's text, or "not a
// map" for JSON that is no object), for the call or for its arguments' text.
Result<PageCall> parse_page_call(std::string_view text);

// A message of the relay script: the key its answer goes back under, and the call.
struct RelayMessage {
  std::string_view key;
  std::string_view call;
};

// Splits "{key} {call}"; nothing when the message has no key, which only a script other than the
// relay could send.
std::optional<RelayMessage> split_relay_message(std::string_view message);

// The answer text the relay script reads.
std::string reply_json(const Result<std::string>& result);

// Whether answers may still reach the page, shared by every call the bridge made.
struct BridgeLife {
  std::atomic<bool> open{true};
  PostToMain post_to_main;
};

class PageBridge {
 public:
  PageBridge(ShellApp& app, PostToMain post_to_main);
  // Closes the bridge: answers that come later are dropped.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Main thread. Handles one message of the relay script; `sink` receives its answer once, on
  // the main thread, unless the bridge was closed first. The sink is destroyed on the main thread.
  void receive(std::string_view message, ReplySink sink);

  // Main thread, when the view goes away: no sink is called after this; the sinks of calls still
  // open are released unanswered when their responders go.
  void close();

 private:
  ShellApp& m_app;
  std::shared_ptr<BridgeLife> m_life;
};

// A responder for one call named `name`: the first answer wins, from any thread, and goes to
// `sink` on the main thread; a responder whose last copy is dropped unanswered answers "Command
// {} ended without an answer".
Responder make_call_responder(std::string name, std::shared_ptr<BridgeLife> life, ReplySink sink);

// Checks `call` against the permission set and hands it to its service or command.
void route_page_call(ShellApp& app, PageCall call, const Responder& respond);

}  // namespace qmx
