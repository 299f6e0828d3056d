// The shell services that need no window: application information, events, paths, the file
// service, the secret vault and the updater.

#include <fmt/format.h>

#include "app/runtime.h"
#include "shell/file_service.h"
#include "shell/shell_app.h"
#include "support/env.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Message templates for the answers below; each `{}` takes the name the page sent, and k_no_folder
// also takes the reason the lookup failed.
constexpr std::string_view k_unknown_target = "Unknown event target `{}`";
constexpr std::string_view k_unknown_directory = "Unknown base folder `{}`";
constexpr std::string_view k_no_folder = "Could not resolve the {} folder: {}";
constexpr std::string_view k_vault_not_ready = "The secret vault is not registered";
constexpr std::string_view k_updater_not_ready = "The updater is not registered";
constexpr std::string_view k_no_runtime = "The shell's asynchronous runtime is not registered";

// Runs a handler body that reads its arguments and answers at once.
template <class Body>
void answer_now(const Json& args, const Responder& respond, Body body) {
  // Arguments that are not an object are refused before the body runs, so each body may read
  // fields directly; either way `respond` is called exactly once, synchronously on the calling
  // thread.
  auto checked = expect_object(args, "a map");
  if (!checked) return respond(fail(checked.error()));
  respond(body());
}

// A base folder for the page: "data", "config", "cache", "home" or "temp", or one of the
// application's own folders "app_data", "app_config" and "app_cache".
Result<std::string> app_folder(const ShellApp& app, std::string_view name) {
  // A name with the `app_` prefix reuses the base lookup on the rest of the name, so "app_cache"
  // looks up "cache"; "home" and "temp" have no app_ form, so "app_home" falls through to the
  // unknown-folder error.
  const bool own = name.substr(0, 4) == "app_";
  const std::string_view base_name = own ? name.substr(4) : name;
  fs::path folder;
  if (base_name == "data") {
    folder = QMX_TRY(app.context.local_data_folder());
  } else if (base_name == "config" || base_name == "cache") {
    folder = QMX_TRY(xdg_base_folder(base_name));
  } else if (!own && base_name == "home") {
    // HOME is read straight from the environment; when it is unset the answer is "Could not
    // resolve the home folder: HOME is not set".
    auto home = read_env("HOME");
    if (!home) return fail(fmt::format(k_no_folder, name, "HOME is not set"));
    folder = *home;
  } else if (!own && base_name == "temp") {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so the answer can carry the
    // system's reason.
    folder = fs::temp_directory_path(ec);
    if (ec) return fail(fmt::format(k_no_folder, name, ec.message()));
  } else {
    return fail(fmt::format(k_unknown_directory, name));
  }
  // Only the application's own folders get the identifier as a last component: "app_data" gives
  // the local data folder followed by the identifier, while "data" gives the folder itself.
  if (own) folder /= app.config.identifier;
  return folder.string();
}

// The app.* answers come from the shell configuration alone, so their arguments are ignored and
// never checked.
void app_name(ShellApp& app, const Json&, const Responder& respond) {
  respond(text_answer(app.config.product_name));
}
void app_version(ShellApp& app, const Json&, const Responder& respond) {
  respond(text_answer(app.config.version));
}
void app_identifier(ShellApp& app, const Json&, const Responder& respond) {
  respond(text_answer(app.config.identifier));
}
// The bundle type is the fixed text "executable", whatever the configuration says.
void app_bundle_type(ShellApp&, const Json&, const Responder& respond) {
  respond(text_answer("executable"));
}
// Answers with the same configured version as app.version.
void app_shell_version(ShellApp& app, const Json&, const Responder& respond) {
  respond(text_answer(app.config.version));
}

// A missing "payload" field is emitted as JSON null; if the emitter fails, its error is the answer
// instead of null.
void event_emit(ShellApp& app, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    const std::string event = QMX_TRY(read_text(args, "event"));
    const Json* payload = find_field(args, "payload");
    QMX_TRY(app.context.emitter->emit(event, to_compact_json(payload ? *payload : Json())));
    return null_answer();
  });
}

// The only valid target is the label of the shell's one window; any other label fails before the
// event name is read, so a bad target is reported even when "event" is also missing.
void event_emit_to(ShellApp& app, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    const std::string target = QMX_TRY(read_text(args, "target"));
    if (target != app.window_config->label) return fail(fmt::format(k_unknown_target, target));
    const std::string event = QMX_TRY(read_text(args, "event"));
    const Json* payload = find_field(args, "payload");
    QMX_TRY(app.context.emitter->emit(event, to_compact_json(payload ? *payload : Json())));
    return null_answer();
  });
}

void event_listen(ShellApp& app, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    // Listens are counted per event name, so two listens for the same name need two unlistens
    // before its entry goes; a missing "event" field fails before any count changes.
    ++app.listened_events[QMX_TRY(read_text(args, "event"))];
    return null_answer();
  });
}

void event_unlisten(ShellApp& app, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    auto it = app.listened_events.find(QMX_TRY(read_text(args, "event")));
    // Unlistening a name that was never listened to is ignored and still answers null; an entry is
    // erased once its count drops to zero, so the map holds only names that still have listeners.
    if (it != app.listened_events.end() && --it->second <= 0) app.listened_events.erase(it);
    return null_answer();
  });
}

void path_resolve_directory(ShellApp& app, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    const std::string directory = QMX_TRY(read_text(args, "directory"));
    // An unknown name and a folder that cannot be found are both answered as failures; on success
    // the folder is answered as text.
    return text_answer(QMX_TRY(app_folder(app, directory)));
  });
}

void path_join(ShellApp&, const Json& args, const Responder& respond) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    fs::path joined;
    // Parts are joined with `/=`, so an absolute part discards everything before it, and the
    // result is normalized lexically without touching the disk: ["a", "../b", "c"] gives "b/c",
    // and an empty list gives an empty text.
    for (const auto& part : QMX_TRY(read_text_list(args, "paths"))) joined /= part;
    return text_answer(joined.lexically_normal().string());
  });
}

// Shared shape of the single-path operations: read "path", apply `transform`, and answer with the
// compact JSON of what it returns, a string or a boolean.
template <class Transform>
void path_operation(const Json& args, const Responder& respond, Transform transform) {
  answer_now(args, respond, [&]() -> Result<std::string> {
    return to_compact_json(transform(fs::path(QMX_TRY(read_text(args, "path")))));
  });
}

void path_normalize(ShellApp&, const Json& args, const Responder& respond) {
  path_operation(args, respond,
                 [](const fs::path& p) { return Json(p.lexically_normal().string()); });
}
void path_dirname(ShellApp&, const Json& args, const Responder& respond) {
  // parent_path keeps everything before the last component: "a/b/c.txt" gives "a/b", and a bare
  // "c.txt" gives an empty text.
  path_operation(args, respond, [](const fs::path& p) { return Json(p.parent_path().string()); });
}
void path_basename(ShellApp&, const Json& args, const Responder& respond) {
  // filename is empty when the path ends in a separator, so "a/b/" answers an empty text.
  path_operation(args, respond, [](const fs::path& p) { return Json(p.filename().string()); });
}
void path_extname(ShellApp&, const Json& args, const Responder& respond) {
  path_operation(args, respond, [](const fs::path& p) {
    // extension() includes the leading dot, which is dropped here: "x.tar.gz" gives "gz", while
    // ".bashrc" and "x" both give an empty text.
    const std::string ext = p.extension().string();
    return Json(ext.empty() ? ext : ext.substr(1));
  });
}
void path_is_absolute(ShellApp&, const Json& args, const Responder& respond) {
  path_operation(args, respond, [](const fs::path& p) { return Json(p.is_absolute()); });
}

// File reads run on their own thread over a copy of the scope, so a slow disk never stalls the
// window; the scope itself changes only on the main thread, when a dialog returns.
template <class Work>
void file_work(ShellApp& app, const Json& args, Responder respond, Work work) {
  // Argument errors are answered at once on the calling thread; only a call with an object and a
  // text "path" reaches the blocking pool.
  auto checked = expect_object(args, "a map");
  if (!checked) return respond(fail(checked.error()));
  auto path = read_text(args, "path");
  if (!path) return respond(fail(path.error()));
  // The worker captures its own copies of the scope, the path, the arguments and the work, so it
  // reads nothing from `app` after this point, and a scope change made later on the main thread
  // does not affect a call already queued.
  run_blocking(
      app, [scope = app.scope, path = *path, args, work]() { return work(scope, path, args); },
      respond);
}

void fs_exists(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json&) -> Result<std::string> {
        // Each fs.* body passes the copied scope and the page's path unchanged to a page_*
        // function and only serializes the result; here that result is a JSON boolean.
        return to_compact_json(Json(QMX_TRY(page_path_exists(scope, path))));
      });
}
void fs_read_dir(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json&) -> Result<std::string> {
        return to_compact_json(QMX_TRY(page_read_dir(scope, path)));
      });
}
void fs_read_file(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json&) -> Result<std::string> {
        // File contents are sent through bytes_json, so binary data is answered in that JSON byte
        // form rather than as text.
        return to_compact_json(bytes_json(QMX_TRY(page_read_file(scope, path))));
      });
}
void fs_read_text_file(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json&) -> Result<std::string> {
        // Text is answered through text_answer, unlike the directory listing and the lines, which
        // are encoded as compact JSON.
        return text_answer(QMX_TRY(page_read_text_file(scope, path)));
      });
}
void fs_read_text_lines(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json&) -> Result<std::string> {
        return to_compact_json(Json(QMX_TRY(page_read_text_lines(scope, path))));
      });
}
void fs_write_text_file(ShellApp& app, const Json& args, const Responder& respond) {
  file_work(
      app, args, respond,
      [](const FileScope& scope, const std::string& path, const Json& call) -> Result<std::string> {
        // The "text" field is read on the worker from the copied arguments, so a missing text is
        // reported only after the hop to the pool, and then nothing is written.
        const std::string text = QMX_TRY(read_text(call, "text"));
        QMX_TRY(page_write_text_file(scope, path, text));
        return null_answer();
      });
}

// The vault's file must be a vault file of the data folder: the page names it, and a name must
// not be able to place or replace any other file.
Result<std::string> vault_path(const ShellApp& app, const Json& args) {
  // The page's "snapshot_path" is checked by check_vault_path against the application's own data
  // folder (app_data), and only the path that check returns is used.
  const std::string path = QMX_TRY(read_text(args, "snapshot_path"));
  return check_vault_path(QMX_TRY(app_folder(app, "app_data")), path);
}

template <class Work>
void vault_work(ShellApp& app, const Json& args, Responder respond, Work work) {
  auto prepared = [&]() -> Result<std::string> {
    // Checks run on the calling thread in this order: a registered vault, object arguments, then a
    // valid vault path; the first failure is answered at once and no work is queued.
    if (!app.vault) return fail(std::string(k_vault_not_ready));
    QMX_TRY(expect_object(args, "a map"));
    return vault_path(app, args);
  }();
  if (!prepared) return respond(fail(prepared.error()));
  run_blocking(
      app, [vault = app.vault, path = *prepared, args, work]() { return work(*vault, path, args); },
      respond);
}

// Every vault call but initialize and save names a client.
struct VaultCall {
  std::string path;
  std::string client;
  // Refers to the worker's copy of the arguments; it is valid only while the work runs and must
  // not be kept after the work returns.
  const Json& args;
};

template <class Work>
void vault_client_work(ShellApp& app, const Json& args, Responder respond, Work work) {
  vault_work(
      app, args, respond,
      [work](SecretVault& vault, const std::string& path, const Json& call) -> Result<std::string> {
        // A missing "client" fails here on the worker, after the vault path has already been
        // checked.
        std::string client = QMX_TRY(read_text(call, "client"));
        return work(vault, VaultCall{path, std::move(client), call});
      });
}

Result<std::string> bytes_field(const Json& args, std::string_view key) {
  // A missing field fails before any decoding; json_bytes decides which JSON forms count as bytes.
  const Json* field = QMX_TRY(read_field(args, key));
  return json_bytes(*field);
}

void vault_initialize(ShellApp& app, const Json& args, const Responder& respond) {
  vault_work(
      app, args, respond,
      [](SecretVault& vault, const std::string& path, const Json& call) -> Result<std::string> {
        const std::string password = QMX_TRY(read_text(call, "password"));
        QMX_TRY(vault.initialize(path, password));
        return null_answer();
      });
}
void vault_create_client(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      QMX_TRY(vault.create_client(call.path, call.client));
                      return null_answer();
                    });
}
void vault_load_client(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      QMX_TRY(vault.load_client(call.path, call.client));
                      return null_answer();
                    });
}
void vault_get_store_record(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      const std::string key = QMX_TRY(read_text(call.args, "key"));
                      auto value = QMX_TRY(vault.get_store_record(call.path, call.client, key));
                      // A record that does not exist answers JSON null; a found one is answered
                      // through bytes_json, the same form fs.read_file uses.
                      return value ? to_compact_json(bytes_json(*value)) : null_answer();
                    });
}
void vault_insert_store_record(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      const std::string key = QMX_TRY(read_text(call.args, "key"));
                      // The key is plain text, but the value goes through bytes_field, so it must
                      // be in the byte form that json_bytes accepts.
                      const std::string value = QMX_TRY(bytes_field(call.args, "value"));
                      QMX_TRY(vault.insert_store_record(call.path, call.client, key, value));
                      return null_answer();
                    });
}
void vault_remove_store_record(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      const std::string key = QMX_TRY(read_text(call.args, "key"));
                      QMX_TRY(vault.remove_store_record(call.path, call.client, key));
                      return null_answer();
                    });
}
void vault_save_secret(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      // The fields are read in the order "vault", "record", "secret", so when
                      // several are missing the first of them is the one reported.
                      const std::string name = QMX_TRY(read_text(call.args, "vault"));
                      const std::string record = QMX_TRY(read_text(call.args, "record"));
                      const std::string secret = QMX_TRY(bytes_field(call.args, "secret"));
                      QMX_TRY(vault.save_secret(call.path, call.client, name, record, secret));
                      return null_answer();
                    });
}
void vault_execute_procedure(ShellApp& app, const Json& args, const Responder& respond) {
  vault_client_work(app, args, respond,
                    [](SecretVault& vault, const VaultCall& call) -> Result<std::string> {
                      // The procedure is handed over as raw JSON; its shape and the shape of the
                      // result are left to execute_procedure, whose answer is serialized
                      // compactly.
                      const Json* procedure = QMX_TRY(read_field(call.args, "procedure"));
                      return to_compact_json(
                          QMX_TRY(vault.execute_procedure(call.path, call.client, *procedure)));
                    });
}
void vault_save(ShellApp& app, const Json& args, const Responder& respond) {
  vault_work(app, args, respond,
             [](SecretVault& vault, const std::string& path, const Json&) -> Result<std::string> {
               QMX_TRY(vault.save(path));
               return null_answer();
             });
}

template <class Work>
void updater_work(ShellApp& app, Responder respond, Work work) {
  // Updater calls take no arguments; only a missing updater is answered at once, and everything
  // else runs on the blocking pool with a copied reference to the updater.
  if (!app.updater) return respond(fail(std::string(k_updater_not_ready)));
  run_blocking(
      app, [updater = app.updater, work]() { return work(*updater); }, respond);
}

void updater_check(ShellApp& app, const Json&, const Responder& respond) {
  updater_work(app, respond, [](Updater& updater) -> Result<std::string> {
    auto manifest = QMX_TRY(updater.check());
    // When no newer update is found the answer is JSON null; otherwise only version, notes and
    // pub_date reach the page, while the download url and the signature stay with the updater.
    if (!manifest) return null_answer();
    return to_compact_json(Json{{"version", manifest->version},
                                {"notes", manifest->notes},
                                {"pub_date", manifest->pub_date}});
  });
}
// download, install and download_and_install answer null on success and the updater's error text
// on failure.
void updater_download(ShellApp& app, const Json&, const Responder& respond) {
  updater_work(app, respond, [](Updater& updater) -> Result<std::string> {
    QMX_TRY(updater.download());
    return null_answer();
  });
}
void updater_download_and_install(ShellApp& app, const Json&, const Responder& respond) {
  updater_work(app, respond, [](Updater& updater) -> Result<std::string> {
    QMX_TRY(updater.download_and_install());
    return null_answer();
  });
}
void updater_install(ShellApp& app, const Json&, const Responder& respond) {
  updater_work(app, respond, [](Updater& updater) -> Result<std::string> {
    QMX_TRY(updater.install());
    return null_answer();
  });
}

// Tables mapping each service name the page may call to its handler; the four groups are exposed
// separately by the functions below so they can be registered at different points.
const ShellService k_core[] = {
    {"app.name", app_name},
    {"app.version", app_version},
    {"app.identifier", app_identifier},
    {"app.bundle_type", app_bundle_type},
    {"app.shell_version", app_shell_version},
    {"event.emit", event_emit},
    {"event.emit_to", event_emit_to},
    {"event.listen", event_listen},
    {"event.unlisten", event_unlisten},
    {"path.resolve_directory", path_resolve_directory},
    {"path.join", path_join},
    {"path.normalize", path_normalize},
    {"path.dirname", path_dirname},
    {"path.basename", path_basename},
    {"path.extname", path_extname},
    {"path.is_absolute", path_is_absolute},
};

const ShellService k_files[] = {
    {"fs.exists", fs_exists},
    {"fs.read_dir", fs_read_dir},
    {"fs.read_file", fs_read_file},
    {"fs.read_text_file", fs_read_text_file},
    {"fs.read_text_lines", fs_read_text_lines},
    {"fs.write_text_file", fs_write_text_file},
};

const ShellService k_vault[] = {
    {"vault.initialize", vault_initialize},
    {"vault.create_client", vault_create_client},
    {"vault.load_client", vault_load_client},
    {"vault.get_store_record", vault_get_store_record},
    {"vault.insert_store_record", vault_insert_store_record},
    {"vault.remove_store_record", vault_remove_store_record},
    {"vault.save_secret", vault_save_secret},
    {"vault.execute_procedure", vault_execute_procedure},
    {"vault.save", vault_save},
};

const ShellService k_updater[] = {
    {"updater.check", updater_check},
    {"updater.download", updater_download},
    {"updater.download_and_install", updater_download_and_install},
    {"updater.install", updater_install},
};

}  // namespace

// Spans over the static tables above, valid for the whole process.
std::span<const ShellService> core_services() { return k_core; }
std::span<const ShellService> file_services() { return k_files; }
std::span<const ShellService> vault_services() { return k_vault; }
std::span<const ShellService> updater_services() { return k_updater; }

void run_blocking(ShellApp& app, std::function<Result<std::string>()> work,
                  const Responder& respond) {
  // The registry keeps the runtime for the life of the process, so the task may hold it plainly.
  const auto runtime = app.context.state->get<AsyncRuntime>();
  // Without a registered runtime the call fails at once, and `work` is dropped without running.
  if (runtime == nullptr) return respond(fail(std::string(k_no_runtime)));
  AsyncRuntime* pool = runtime.get();
  // The task keeps only a raw pointer to the runtime, relying on the registry that holds it;
  // `work` is moved into the task, so this function's copy is left empty.
  pool->spawn([pool, work = std::move(work)]() { return pool->run_blocking(work); }, respond);
}

}  // namespace qmx
