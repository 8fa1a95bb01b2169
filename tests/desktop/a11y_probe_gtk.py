#!/usr/bin/python3
"""A GTK 3 window for the accessibility tests: buttons, an entry, a check box, a list and a menu.

    a11y_probe_gtk.py TITLE X Y WIDTH HEIGHT [EXTRA_BUTTONS]

It reports on standard output what happens to it, one line each:
    "ready", "clicked NAME", "entry TEXTHEX", "toggled NAME 0|1", "selected NAME", "menu NAME",
    "focus NAME"
and answers requests on standard input:
    "geometry NAME" -> "geometry NAME X Y W H": the widget's rectangle in root-window pixels
    "hide NAME" -> "hidden NAME"; "destroy NAME" -> "destroyed NAME"
    "title TEXT" -> "titled"
TEXTHEX is the text's UTF-8 bytes in hexadecimal. EXTRA_BUTTONS adds that many widgets in a grid,
for a large tree: buttons ("Knopf 1" ...) and every eighth a field with a long text ("Feld 8" ...).
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Probe:
    def __init__(self, title, x, y, width, height, extra):
        self.widgets = {}
        win = Gtk.Window(title=title)
        win.set_default_size(width, height)
        win.move(x, y)
        win.connect("destroy", Gtk.main_quit)
        self.widgets["window"] = win

        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        win.add(box)

        menubar = Gtk.MenuBar()
        datei = Gtk.MenuItem(label="Datei")
        menu = Gtk.Menu()
        for label in ("Öffnen", "Beenden"):
            item = Gtk.MenuItem(label=label)
            item.connect("activate", lambda _w, n=label: say("menu " + n))
            menu.append(item)
            self.widgets[label] = item
        datei.set_submenu(menu)
        menubar.append(datei)
        self.widgets["Datei"] = datei
        box.pack_start(menubar, False, False, 0)

        row = Gtk.Box(spacing=4)
        for label in ("Senden", "Abbrechen"):
            button = Gtk.Button(label=label)
            button.connect("clicked", lambda _w, n=label: say("clicked " + n))
            button.connect("focus-in-event", lambda _w, _e, n=label: say("focus " + n) and False)
            row.pack_start(button, False, False, 0)
            self.widgets[label] = button
        hidden = Gtk.Button(label="Versteckt")
        hidden.set_no_show_all(True)
        row.pack_start(hidden, False, False, 0)
        self.widgets["Versteckt"] = hidden
        box.pack_start(row, False, False, 0)

        entry = Gtk.Entry()
        entry.get_accessible().set_name("Eingabe")
        entry.connect("changed", lambda w: say("entry " + w.get_text().encode("utf-8").hex()))
        entry.connect("focus-in-event", lambda _w, _e: say("focus Eingabe") and False)
        box.pack_start(entry, False, False, 0)
        self.widgets["Eingabe"] = entry

        check = Gtk.CheckButton(label="Merken")
        check.connect("toggled", lambda w: say("toggled Merken %d" % int(w.get_active())))
        box.pack_start(check, False, False, 0)
        self.widgets["Merken"] = check

        status = Gtk.Label(label="Bereit")
        box.pack_start(status, False, False, 0)
        self.widgets["Bereit"] = status

        listbox = Gtk.ListBox()
        listbox.set_selection_mode(Gtk.SelectionMode.SINGLE)
        listbox.get_accessible().set_name("Obst")
        for label in ("Äpfel", "Birnen", "Kirschen"):
            lrow = Gtk.ListBoxRow()
            lrow.add(Gtk.Label(label=label))
            lrow.get_accessible().set_name(label)
            listbox.add(lrow)
            self.widgets[label] = lrow
        listbox.connect(
            "row-selected",
            lambda _lb, r: say("selected " + r.get_accessible().get_name()) if r is not None else None,
        )
        box.pack_start(listbox, False, False, 0)
        self.widgets["Obst"] = listbox

        # A long list in a small scrolled area: most of its rows lie outside what it shows.
        scrolled = Gtk.ScrolledWindow()
        scrolled.set_min_content_height(60)
        scrolled.set_max_content_height(60)
        scrolled.get_accessible().set_name("Verlauf")
        longlist = Gtk.ListBox()
        for i in range(30):
            label = "Zeile %d" % (i + 1)
            lrow = Gtk.ListBoxRow()
            lrow.add(Gtk.Label(label=label))
            lrow.get_accessible().set_name(label)
            longlist.add(lrow)
            self.widgets[label] = lrow
        scrolled.add(longlist)
        box.pack_start(scrolled, False, False, 0)
        self.widgets["Verlauf"] = scrolled

        if extra > 0:
            grid = Gtk.Grid()
            columns = 20
            for i in range(extra):
                if i % 8 == 7:
                    # Every eighth a field with a long text, for the text budget.
                    widget = Gtk.Entry()
                    widget.set_text(("Eintrag %d " % (i + 1)) * 40)
                    widget.set_width_chars(6)
                    label = "Feld %d" % (i + 1)
                    widget.get_accessible().set_name(label)
                else:
                    label = "Knopf %d" % (i + 1)
                    widget = Gtk.Button(label=label)
                    widget.connect("clicked", lambda _w, n=label: say("clicked " + n))
                grid.attach(widget, i % columns, i // columns, 1, 1)
                self.widgets[label] = widget
            box.pack_start(grid, False, False, 0)

        win.show_all()
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, self.request)
        # Ready once the window is on the screen.
        win.connect("map-event", lambda _w, _e: GLib.idle_add(self.ready))
        self.said_ready = False

    def ready(self):
        if not self.said_ready:
            self.said_ready = True
            say("ready")
        return False

    def geometry(self, name):
        widget = self.widgets.get(name)
        if widget is None or widget.get_window() is None:
            return "geometry %s ? ? ? ?" % name
        top = widget.get_toplevel()
        ox, oy = top.get_window().get_origin()[1:]
        if widget is top:
            x, y = 0, 0
        else:
            x, y = widget.translate_coordinates(top, 0, 0)
        alloc = widget.get_allocation()
        return "geometry %s %d %d %d %d" % (name, ox + x, oy + y, alloc.width, alloc.height)

    def request(self, source, condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        cmd, _, arg = line.rstrip("\n").partition(" ")
        if cmd == "geometry":
            say(self.geometry(arg))
        elif cmd == "hide":
            self.widgets[arg].hide()
            say("hidden " + arg)
        elif cmd == "destroy":
            self.widgets.pop(arg).destroy()
            say("destroyed " + arg)
        elif cmd == "title":
            self.widgets["window"].set_title(arg)
            say("titled")
        return True


def main():
    if len(sys.argv) < 6:
        sys.stderr.write("usage: a11y_probe_gtk.py TITLE X Y WIDTH HEIGHT [EXTRA_BUTTONS]\n")
        return 2
    title = sys.argv[1]
    x, y, width, height = (int(v) for v in sys.argv[2:6])
    extra = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    Probe(title, x, y, width, height, extra)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
