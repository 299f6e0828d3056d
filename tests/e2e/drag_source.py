"""A small GTK window that offers one file for dragging (text/uri-list), for the drop test.

Usage: drag_source.py <file>. Prints "ready" once the window is on screen at (0, 0)."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uri = GLib.filename_to_uri(sys.argv[1], None)

window = Gtk.Window(title="qmx drag source")
window.set_default_size(200, 200)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris([uri]))
window.connect("destroy", Gtk.main_quit)


def announce(*_):
    print("ready", flush=True)
    return False


window.connect("map-event", lambda *_: GLib.timeout_add(100, announce) and False)
window.show_all()
Gtk.main()
