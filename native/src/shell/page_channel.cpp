// The page bridge's native half: the page's calls arrive as text through a script message
// handler of the shell's own script world, and every answer and every event goes back by
// evaluating a script in that world. The shell makes no JavaScriptCore context or value of its
// own and keeps none that WebKit hands it: a call's value is read to text inside the signal, and
// scripts are evaluated without asking for their value unless the shell uses it. (Values made
// in a context of our own and handed to WebKit's, or kept past the callback that got them, left
// JavaScriptCore's string tables holding freed strings.)

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "batch_state/batch_state.h"
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/gtk_shell.h"
#include "support/c_boundary.h"

namespace qmx {
namespace {

constexpr const char* k_trusted_world = "trusted";
constexpr const char* k_handler = "qmx";

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void flush_progress(ShellApp& app);

// The page a progress list was sent into: the document it went to, by its generation.
struct ProgressPage {
  ShellApp& app;
  unsigned generation = 0;
};

// A JS string literal holding `text` (JSON strings are valid JS string literals).
std::string js_string(std::string_view text) { return to_compact_json(Json(text)); }

// Scripts are handed over with their length, so a NUL byte in one cannot end it early.
gssize script_length(const std::string& script) { return static_cast<gssize>(script.size()); }

// The script that hands one event to the page's listeners.
std::string delivery_script(const std::string& detail_json) {
  return "window.__qmxDeliver(" + js_string(detail_json) + ");";
}

// Main thread. Runs `script` in the shell's world of the page, asking for no value.
void run_in_page(const ShellApp& app, const std::string& script) {
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), script_length(script),
                                      k_trusted_world, nullptr, nullptr, nullptr, nullptr);
}

// Main thread.
void deliver_to_page(ShellApp& app, const std::string& detail_json) {
  if (app.view == nullptr) return;
  flush_progress(app);
  run_in_page(app, delivery_script(detail_json));
}

// Main thread. Hands the answer `reply` to the call the relay script sent under `key`.
void reply_to_page(ShellApp& app, const std::string& key, const std::string& reply) {
  if (app.view == nullptr) return;
  flush_progress(app);
  run_in_page(app, "window.__qmxReply(" + js_string(key) + "," + js_string(reply) + ");");
}

// Main thread. Each "batch-progress" carries the whole job list, so a newer one makes an older
// one that has not reached the page yet worthless: while one is on its way into the page, the
// newest that arrives meanwhile waits in its place. A page that takes longer to take in one list
// than the runner takes to send the next would otherwise fall ever further behind, busy with
// stale lists while clicks wait. The end of the script is what tells that the list arrived: its
// value is released unread inside the callback, and a callback for a page that has gone since
// counts for nothing.
void send_progress(ShellApp& app, const std::string& detail_json) {
  if (app.view == nullptr) return;
  ++app.progress.in_flight;
  const std::string script = delivery_script(detail_json);
  webkit_web_view_evaluate_javascript(
      app.view, script.c_str(), script_length(script), k_trusted_world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        const GObjectPtr<JSCValue> finished(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
        auto* page = static_cast<ProgressPage*>(data);
        at_c_boundary([&]() {
          ShellApp& shell = page->app;
          if (page->generation != shell.progress.generation) return;
          if (shell.progress.in_flight > 0 && --shell.progress.in_flight == 0) {
            flush_progress(shell);
          }
        });
        delete page;
      },
      new ProgressPage{app, app.progress.generation});
}

void deliver_progress(ShellApp& app, std::string detail_json) {
  if (app.progress.in_flight > 0) {
    app.progress.waiting = std::move(detail_json);
    return;
  }
  send_progress(app, detail_json);
}

// Main thread. Sends the list that waits, if any, at once: before anything else reaches the
// page, so that no answer or other event overtakes the progress sent before it.
void flush_progress(ShellApp& app) {
  if (auto waiting = std::exchange(app.progress.waiting, std::nullopt)) {
    send_progress(app, *waiting);
  }
}

// Delivers events to the page. Any thread may emit (a batch emits from its own); whether the
// window is open is read from an atomic flag, and the view is touched only on the main thread,
// where it is also cleared when the window goes.
class PageEmitter : public EventEmitter {
 public:
  explicit PageEmitter(ShellApp& app) : m_app(app) {}

  Status emit(std::string_view event, std::string_view payload_json) override {
    if (!m_app.window_open.load()) return fail(std::string(k_window_closed));
    std::string detail =
        fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", js_string(event),
                    payload_json.empty() ? "null" : payload_json);
    if (event == k_batch_progress_event) {
      on_main([&app = m_app, detail = std::move(detail)]() mutable {
        deliver_progress(app, std::move(detail));
      });
      return {};
    }
    on_main([&app = m_app, detail = std::move(detail)]() { deliver_to_page(app, detail); });
    return {};
  }

 private:
  ShellApp& m_app;
};

// Only the text of the message is kept; the value stays WebKit's.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  ShellApp& app = shell_of(data);
  at_c_boundary([&]() {
    g_autofree char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string text = raw ? raw : "";
    const auto message = split_relay_message(text);
    if (!message) return;
    // A call that throws on its way in settles anyway: its responder, dropped unanswered,
    // answers.
    app.bridge->receive(message->call,
                        [&app, key = std::string(message->key)](const std::string& reply) {
                          reply_to_page(app, key, reply);
                        });
  });
}

Result<std::string> user_script(std::string_view name) {
  return read_embedded(shell_texts(), name);
}

}  // namespace

void on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        at_c_boundary([data]() { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::shared_ptr<EventEmitter> make_page_emitter(ShellApp& app) {
  return std::make_shared<PageEmitter>(app);
}

Status connect_page_channel(ShellApp& app, WebKitUserContentManager* content) {
  const std::string page_script = QMX_TRY(user_script("qmx.js"));
  const std::string relay_script = QMX_TRY(user_script("relay.js"));
  app.bridge = std::make_unique<PageBridge>(app, on_main);
  const char* const page_only[] = {"qmx://app/*", nullptr};
  g_autoptr(WebKitUserScript) page =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  // The relay lives in the top frame only, and no answer ever travels into a frame. A frame at
  // the page's own origin could still reach the top frame's relay through its parent, which is
  // why the content security policy lets no frame load from any address.
  g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
      relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_trusted_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, page);
  g_signal_connect(content, "script-message-received::qmx", G_CALLBACK(on_script_message), &app);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, k_handler,
                                                                            k_trusted_world)) {
    return fail("Could not register the page's message handler");
  }
  return {};
}

void reset_page_channel(ShellApp& app) {
  ++app.progress.generation;
  app.progress.in_flight = 0;
  // A list that waited for the old document is older than what the new one will be sent.
  app.progress.waiting.reset();
}

}  // namespace qmx
