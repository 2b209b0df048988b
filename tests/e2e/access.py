"""The launcher as assistive tech hears it: a session bus and the AT-SPI
registry for one private desktop, and a client of them in this process that
keeps every event of the launcher (focus, children added, text and name
changes), the way a screen reader sees the real window.

The client reads the accessible tree through libatspi (GObject introspection)
and, like a screen reader, keeps what it has read: a name it read once is
only renewed by a name-change event, so a window that changes a name without
telling is caught."""

import os
import re
import select
import subprocess
import time

from ocr import norm
from report import JourneyFailed

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
APP_NAME = "veldmoor-launcher"

Atspi = None
GLib = None

EVENTS = ["object:state-changed:focused", "object:children-changed", "object:text-changed",
          "object:property-change:accessible-name"]


def available():
    """What is missing for an AT-SPI client here ([] when nothing)."""
    missing = [p for p in (BUS_LAUNCHER, "/usr/bin/dbus-daemon", "/usr/bin/dbus-send") if not os.path.exists(p)]
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as _  # noqa: F401
    except (ImportError, ValueError):
        missing.append("python3-gi with gir1.2-atspi-2.0")
    return missing


class Event:
    """One event as it came: its type, where from, and what it carried."""

    def __init__(self, e):
        self.type = e.type
        self.source = e.source
        self.detail1 = e.detail1
        self.any_data = e.any_data
        # What an added child says, read as it comes (a later state replaces it).
        self.said = text_of(e.any_data) if e.type.startswith("object:children-changed:add") and e.any_data else ""

    def __repr__(self):
        return "%s %s %r" % (self.type, describe(self.source), self.any_data if isinstance(self.any_data, str) else "")


def describe(acc):
    try:
        return "[%s %r]" % (acc.get_role_name(), acc.get_name())
    except Exception as e:  # an object that went away
        return "[gone: %s]" % e


class A11y:
    """The session bus and the accessibility bus of one desktop, and the
    events of the launcher seen on them."""

    def __init__(self, session):
        global Atspi, GLib
        self.session = session
        bus = session._start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             env=session.desktop_env(), stdout=subprocess.PIPE)
        ready, _, _ = select.select([bus.stdout], [], [], 20)
        self.address = bus.stdout.readline().decode().strip() if ready else ""
        if not self.address:
            raise JourneyFailed("the session bus did not start")
        session._start("at-spi-bus", [BUS_LAUNCHER, "--launch-immediately"], env=self.env())
        session.poll("the accessibility bus", self._bus_up, 20)
        # libatspi finds both buses from the environment when it loads.
        os.environ.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "DISPLAY": session.display})
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as atspi, GLib as glib
        Atspi, GLib = atspi, glib
        Atspi.init()
        self.events = []
        self.focus = None  # what has the focus, as the last focus event said
        self.kept = {}  # object -> its name as this client read it
        self.listener = Atspi.EventListener.new(self._heard)
        for kind in EVENTS:
            self.listener.register(kind)

    def _heard(self, e):
        """Keeps the event, and, like a screen reader, reads a name when an
        object gets the focus or says its name changed, and at no other time."""
        self.events.append(Event(e))
        if e.type == "object:state-changed:focused" and e.detail1 == 1:
            self.focus = e.source
            self.kept[e.source] = name_of(e.source)
        elif e.type == "object:property-change:accessible-name":
            self.kept[e.source] = name_of(e.source)

    def kept_name(self, acc):
        """The object's name as this client knows it: read once, renewed by events."""
        if acc not in self.kept:
            self.kept[acc] = name_of(acc)
        return self.kept[acc]

    def env(self):
        """The desktop's environment with the session bus and the toolkit's
        accessibility bridge on."""
        env = dict(self.session.desktop_env(), DBUS_SESSION_BUS_ADDRESS=self.address)
        env.pop("NO_AT_BRIDGE", None)
        return env

    def _bus_up(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], env=self.env(), capture_output=True, text=True)
        return r.returncode == 0 and "unix:" in r.stdout

    # ---- waiting on the buses ----

    def pump(self):
        """Delivers what the buses hold."""
        ctx = GLib.MainContext.default()
        while ctx.pending():
            ctx.iteration(False)

    def until(self, what, pred, timeout=60):
        """Delivers events until pred() holds (its value is returned)."""
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            got = pred()
            if got:
                return got
            if time.monotonic() >= deadline:
                raise JourneyFailed("timed out waiting for %s; the last events: %s" % (what, self.events[-15:]))
            GLib.MainContext.default().iteration(False)
            time.sleep(0.05)

    def focus_since(self, since, name):
        """Whether, from event `since` on, an object named `name` (case
        aside) got the focus."""
        return any(e.type == "object:state-changed:focused" and e.detail1 == 1 and name_of(e.source).casefold() == name
                   for e in self.events[since:])

    def said_in(self, region_role):
        """What the children added to objects of `region_role` said, in order."""
        return [e.said for e in self.events
                if e.type.startswith("object:children-changed:add") and e.said and role(e.source) == region_role]

    # ---- the tree ----

    def app(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a is not None and a.get_name() == APP_NAME:
                return a
        return None

    def find(self, pred, root=None):
        """The first object under root (the launcher) for which pred holds,
        depth first, in the page's order."""
        root = root or self.app()
        if root is None:
            return None
        stack = [root]
        while stack:
            a = stack.pop()
            try:
                if pred(a):
                    return a
                n = a.get_child_count()
                stack.extend(a.get_child_at_index(i) for i in reversed(range(n)))
            except Exception:
                continue  # an object that went away while read
        return None

    def wait_find(self, what, pred, timeout=60):
        return self.until(what, lambda: self.find(pred), timeout)


def role(acc):
    try:
        return acc.get_role_name()
    except Exception:
        return ""  # an object that went away


def name_of(acc):
    try:
        return acc.get_name()
    except Exception:
        return ""


def text_of(acc):
    """The text an object shows, its children's included (what the screen
    shows in it)."""
    try:
        t = acc.get_text_iface()
        if t is not None:
            own = t.get_text(0, t.get_character_count())
            if own.strip("\ufffc \n"):
                return " ".join(own.replace("\ufffc", " ").split())
    except Exception:
        pass
    parts = []
    try:
        for i in range(acc.get_child_count()):
            c = acc.get_child_at_index(i)
            if c is not None:
                parts.append(text_of(c))
    except Exception:
        return ""  # an object that went away
    return " ".join(p for p in parts if p)


def focused(acc):
    return acc.get_state_set().contains(Atspi.StateType.FOCUSED)


class PlayButton:
    """The play button as a screen reader meets it, beside what the screen shows."""

    def __init__(self, session, ax, button):
        self.s, self.ax, self.button = session, ax, button

    def region(self):
        """Where the button is on the screen, a margin around it: the focused
        object's place once it has the focus (a new state replaces it, and
        the focus comes to the new one a moment later)."""
        def place():
            try:
                r = Atspi.Component.get_extents(self.ax.focus or self.button, Atspi.CoordType.SCREEN)
            except Exception:
                return None  # gone; its successor's focus event is on its way
            return (max(0, r.x - 8), max(0, r.y - 8), r.width + 16, r.height + 16)
        return self.ax.until("the focused object's place on screen", place, 20)

    def shows(self, word, timeout=60):
        """Waits until the button shows `word` on screen; the object with the
        focus (the button, or the one that took its place) is then known by
        that name to a client that read it when the focus came (its focus
        event may come a moment after the drawing)."""
        self.s.wait_for(word, region=self.region(), timeout=timeout, step="button-" + norm(word))

        def known():
            return self.ax.focus is not None and norm(self.ax.kept_name(self.ax.focus)) == norm(word)
        try:
            self.ax.until("the focused object known as %r" % word, known, 20)
        except JourneyFailed:
            name = self.ax.kept_name(self.ax.focus) if self.ax.focus is not None else None
            raise JourneyFailed("the play button shows %r, assistive tech knows the focused %s as %r" % (
                word, role(self.ax.focus) if self.ax.focus else "nothing", name))

    def focus(self, control):
        """Puts the focus on `control`, as a screen reader's user moves it."""
        self.s.x(["xdotool", "windowactivate", "--sync", self.s.mapped_window()])
        Atspi.Component.grab_focus(control)
        self.ax.until("the focus on %s" % describe(control), lambda: self.ax.focus == control, 20)

    def enter(self):
        self.s.key(self.s.mapped_window(), "Return")
