"""What the end-to-end scripts that run batches share: an OpenAI stand-in served on a loopback
port beside the application, and the folder the user picks for a batch's documents and outputs
(the program's commands take no other paths)."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from desktop import application_environment, new_window, type_location, visible_windows


class StandIn(BaseHTTPRequestHandler):
    """The base of a stand-in's request handler: quiet, with answers that may find the client
    gone."""

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def read_request(self):
        return json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))

    def echo(self, request):
        """A chat completion whose translation is the request's own text."""
        text = request["messages"][-1]["content"]
        self.answer(200, json.dumps({"choices": [{"message": {"role": "assistant", "content": text}}],
                                     "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode())


def serve(handler):
    """Serves `handler` (a StandIn) on a loopback port from a thread of its own; stop it with
    shutdown()."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stand_in_environment(home, server):
    """The application's environment under `home` (see application_environment), its OpenAI
    address that of `server`."""
    env = application_environment(home)
    env["QMX_OPENAI_BASE_URL"] = f"http://127.0.0.1:{server.server_address[1]}"
    return env


def pick_folder(driver, folder):
    """Picks `folder` in the page's folder dialog as a user does; answers what the dialog's call
    answered ({"ok": ..., "value": ...})."""
    before = visible_windows("Pick e2e")
    driver.execute("window.__picked = qmx.dialog.open({title: 'Pick e2e', directory: true});")
    window = new_window("Pick e2e", before)
    if not window:
        raise AssertionError("the folder dialog did not open")
    if not type_location(window, folder, "Pick e2e", home_first=True):
        raise AssertionError(f"the folder dialog did not take {folder}")
    return driver.execute_async("return await window.__picked")
