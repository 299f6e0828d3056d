/*
 * Turns one message of the page into exactly one answer. receive parses the message, wraps the
 * reply sink in a PendingCall owned through a responder, and hands the call to route_page_call,
 * which authorizes it and runs a shell service or a program command. Any thread may answer: the
 * first answer is claimed atomically and then posted to the main thread, where it is delivered.
 * The shared BridgeLife holds the main-thread poster and the open flag that close clears. After
 * close, answers are dropped, but sinks are still freed on the main thread.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "shell/permissions.h"
#include "shell/shell_app.h"

namespace qmx {
namespace {

constexpr std::string_view k_not_found = "Command {} not found";
constexpr std::string_view k_no_answer = "Command {} ended without an answer";
constexpr std::string_view k_bad_call = "The page sent a call that is not valid JSON: {}";
// The name given to the responder of a message that could not be parsed at all.
constexpr std::string_view k_unnamed_call = "?";

// One call of the page between its arrival and its answer. Only the main thread delivers and
// destroys it, since its sink holds the toolkit's reply object.
class PendingCall {
 public:
  PendingCall(std::string name, std::shared_ptr<BridgeLife> life, ReplySink sink)
      : m_name(std::move(name)), m_life(std::move(life)), m_sink(std::move(sink)) {}
  ~PendingCall() {
    // The deleter posts destruction to the main thread, so this fallback answer also reaches the
    // sink there. If a claim came first, the exchange suppresses the fallback.
    if (!m_answered.exchange(true)) deliver(fail(fmt::format(k_no_answer, m_name)));
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Any thread: whether this is the call's first answer.
  bool claim() { return !m_answered.exchange(true); }

  // Main thread.
  void deliver(const Result<std::string>& result) {
    // Moving the sink out and clearing the member means it is called at most once. It is also
    // released here, on the main thread, even when the bridge is closed.
    ReplySink sink = std::move(m_sink);
    m_sink = nullptr;
    if (sink && m_life->open.load()) sink(reply_json(result));
  }

  const std::shared_ptr<BridgeLife>& life() const { return m_life; }

 private:
  std::string m_name;
  std::shared_ptr<BridgeLife> m_life;
  ReplySink m_sink;
  // Set by the first claim or by the destructor. It separates deciding the answer, on any thread,
  // from delivering it on the main thread.
  std::atomic<bool> m_answered{false};
};

// The first service with a matching name wins. Null sends the call to the program's commands.
const ShellService* find_service(const ShellApp& app, std::string_view name) {
  for (const auto& service : app.services) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

}  // namespace

// Missing or non-string fields keep their defaults: an empty origin, an empty name and args as an
// empty object. Example: {"name":"x","args":"[1]"} gives args [1], and "args":"null" leaves args
// as {}.
Result<PageCall> parse_page_call(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format(k_bad_call, parsed.error()));
  if (!parsed->is_object()) return fail(fmt::format(k_bad_call, "not a map"));
  PageCall call;
  if (const Json* origin = find_field(*parsed, "origin"); origin && origin->is_string()) {
    call.origin = origin->get<std::string>();
  }
  if (const Json* name = find_field(*parsed, "name"); name && name->is_string()) {
    call.name = name->get<std::string>();
  }
  if (const Json* args = find_field(*parsed, "args"); args && args->is_string()) {
    auto value = parse_json(args->get_ref<const std::string&>());
    if (!value) return fail(fmt::format(k_bad_call, value.error()));
    if (!value->is_null()) call.args = std::move(*value);
  }
  return call;
}

// Example: "k7 {\"a\":1}" gives key "k7" and call {"a":1}. Only the first space splits, so the
// call may contain spaces; a leading space or no space yields nothing.
std::optional<RelayMessage> split_relay_message(std::string_view message) {
  const size_t space = message.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  return RelayMessage{message.substr(0, space), message.substr(space + 1)};
}

// The value is inserted as raw text, so a success must already hold JSON. The error is escaped by
// serializing it as a JSON string.
std::string reply_json(const Result<std::string>& result) {
  return result
             ? fmt::format(R"({{"ok":true,"value":{}}})", *result)
             : fmt::format(R"({{"ok":false,"error":{}}})", to_compact_json(Json(result.error())));
}

// Every copy of the responder shares the PendingCall. The custom deleter makes the final
// destruction, and with it any fallback answer, happen on the main thread.
Responder make_call_responder(std::string name, std::shared_ptr<BridgeLife> life, ReplySink sink) {
  // Whichever thread drops the last copy, the call is finished and freed on the main thread.
  std::shared_ptr<PendingCall> call(
      new PendingCall(std::move(name), std::move(life), std::move(sink)), [](PendingCall* done) {
        auto post = done->life()->post_to_main;
        post([done]() { delete done; });
      });
  return [call](Result<std::string> result) {
    if (!call->claim()) return;
    // The posted task holds a reference to the call, so the destructor cannot send its fallback
    // before this delivery runs.
    call->life()->post_to_main([call, result = std::move(result)]() { call->deliver(result); });
  };
}

void route_page_call(ShellApp& app, PageCall call, const Responder& respond) {
  const ShellService* service = find_service(app, call.name);
  // A shell service shadows a program command of the same name, and the chosen kind is what gets
  // authorized.
  const auto target = service ? CallTarget::shell_service : CallTarget::program_command;
  if (auto allowed = authorize_call(*app.permissions, call.origin, call.name, target); !allowed) {
    return respond(fail(allowed.error()));
  }
  // The last-resort boundary of the services and the program's commands: what they throw
  // becomes the call's rejection and never reaches the toolkit's frames.
  try {
    if (service != nullptr) return service->handler(app, call.args, respond);
    // A false return means no command has this name.
    if (!app.command_handler(call.name, CommandPayload(std::move(call.args)), app.context,
                             respond)) {
      respond(fail(fmt::format(k_not_found, call.name)));
    }
  } catch (...) {
    // If the handler answered before throwing, this second answer loses the claim and is ignored.
    respond(fail(fmt::format(k_no_answer, call.name)));
  }
}

PageBridge::PageBridge(ShellApp& app, PostToMain post_to_main)
    : m_app(app), m_life(std::make_shared<BridgeLife>()) {
  m_life->post_to_main = std::move(post_to_main);
}

PageBridge::~PageBridge() { close(); }

void PageBridge::receive(std::string_view message, ReplySink sink) {
  auto call = parse_page_call(message);
  if (!call) {
    make_call_responder(std::string(k_unnamed_call), m_life,
                        std::move(sink))(fail(std::move(call.error())));
    return;
  }
  Responder respond = make_call_responder(call->name, m_life, std::move(sink));
  route_page_call(m_app, std::move(*call), respond);
}

// Only clears the flag: calls still pending keep their BridgeLife and are freed later through the
// poster.
void PageBridge::close() { m_life->open.store(false); }

}  // namespace qmx
