// The page's script interface, installed into the app's own page before any of its scripts run.
//
//   qmx.invoke(name: string, args?: object) -> Promise<any>
//     Calls a program command ("load_settings") or a shell service ("fs.read_text_file"). Resolves
//     with the answer (parsed JSON); rejects with the message text (a string), for instance
//     "Command {} not allowed by ACL" or "Command {} not found".
//   qmx.listen(event: string, handler: (payload: any) => void) -> Promise<() => Promise<void>>
//     Resolves, once the subscription holds, with a function that ends it.
//   qmx.dialog.open(options?: {multiple?: boolean, directory?: boolean, title?: string,
//                              defaultPath?: string,
//                              filters?: {name: string, extensions: string[]}[]})
//     -> Promise<string | string[] | null>
//     A list when `multiple` is set, one path otherwise, null when cancelled. What is picked
//     becomes readable by qmx.fs.
//   qmx.dialog.save(options?: {title?: string, defaultPath?: string,
//                              filters?: {name: string, extensions: string[]}[]})
//     -> Promise<string | null>
//     `defaultPath` may be a bare file name (the suggested name). The picked path becomes
//     writable by qmx.fs.writeTextFile.
//   qmx.dialog.message(message: string, options?: {title?: string,
//                                                 kind?: "info" | "warning" | "error"})
//     -> Promise<void>   (resolves once the box is shown; it does not wait for the user)
//   qmx.fs.readTextFile(path: string) -> Promise<string>
//   qmx.fs.writeTextFile(path: string, text: string) -> Promise<void>
//   qmx.onDragDrop(handler: (event: {type: "over" | "drop" | "leave", paths: string[]}) => void)
//     -> Promise<() => Promise<void>>
//     "over" while files are dragged over the window (paths empty), "drop" with the full paths
//     of the dropped files, "leave" when they leave the window without a drop.
//   window.alert(message) shows the native message box and returns at once.
(() => {
  'use strict';
  if (window.qmx) return;

  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  document.addEventListener('qmx-native', (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (message.kind === 'reply') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.kind === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers.values()]) {
        try {
          handler(message.payload);
        } catch (error) {
          // The page's own fault, reported as any uncaught error of its handlers would be (the
          // window's "error" event); the other listeners still get the event.
          reportError(error);
        }
      }
    }
  });

  function invoke(name, args = {}) {
    return new Promise((resolve, reject) => {
      // The arguments travel as their JSON text, which the native side reads; arguments that
      // have no JSON text (a cycle, a BigInt) are refused here, as the native side refuses text
      // that is not JSON.
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        // Arguments nested deeper than the script engine's stack are refused with the native
        // parser's words for arguments nested too deep for it.
        const reason = error instanceof RangeError && String(error.message).includes('call stack')
          ? 'recursion limit exceeded' : String(error && error.message ? error.message : error);
        reject(`The page sent a call that is not valid JSON: ${reason}`);
        return;
      }
      const id = nextCall++;
      pending.set(id, {resolve, reject});
      const detail = JSON.stringify({id, name: String(name), args: text === undefined ? '{}' : text});
      document.dispatchEvent(new CustomEvent('qmx-call', {detail}));
    });
  }

  async function listen(event, handler) {
    const name = String(event);
    await invoke('event.listen', {event: name});
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return async () => {
      const handlers = listeners.get(name);
      if (!handlers || !handlers.delete(id)) return;
      if (handlers.size === 0) listeners.delete(name);
      await invoke('event.unlisten', {event: name});
    };
  }

  function dialogArgs(options = {}) {
    return {
      multiple: Boolean(options.multiple),
      directory: Boolean(options.directory),
      title: options.title ?? '',
      default_path: options.defaultPath ?? '',
      filters: (options.filters ?? []).map((f) => ({name: String(f.name), extensions: (f.extensions ?? []).map(String)})),
    };
  }

  const qmx = Object.freeze({
    invoke,
    listen,
    dialog: Object.freeze({
      open: (options) => invoke('dialog.open', dialogArgs(options)),
      save: (options) => invoke('dialog.save', dialogArgs(options)),
      message: (message, options = {}) =>
        invoke('dialog.message', {message: String(message), title: options.title ?? '', kind: options.kind ?? 'info'}),
    }),
    fs: Object.freeze({
      readTextFile: (path) => invoke('fs.read_text_file', {path: String(path)}),
      writeTextFile: (path, text) => invoke('fs.write_text_file', {path: String(path), text: String(text)}),
    }),
    onDragDrop: (handler) => listen('qmx://drag-drop', handler),
  });
  Object.defineProperty(window, 'qmx', {value: qmx, enumerable: true});
  window.alert = (message) => {
    invoke('dialog.message', {message: message === undefined ? '' : String(message), title: '', kind: 'info'}).catch(() => {});
  };
})();
