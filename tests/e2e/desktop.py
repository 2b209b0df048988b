"""One private desktop for a journey: a virtual X server, a window manager,
an optional tray host, the loopback CDN and the launcher, with the screen
read and clicked through xdotool."""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from ocr import Screen, norm, want_in
from report import STARTED, JourneyFailed

WINDOW_TITLE = "Veldmoor"

_libc = ctypes.CDLL(None, use_errno=True)


def die_with_driver():
    """Run in each child before it starts: should the driver itself be
    killed (a ctest timeout), the kernel ends the child too."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Session:
    """One private desktop: X server, window manager, optional tray host, a
    CDN on loopback, and every process started in it, ended on exit."""

    def __init__(self, args, tray=False):
        self.args = args
        self.out = args.out
        self.procs = []
        self.shot_no = 0
        self.found_by = {}  # phrase -> the reading that found it last
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.root = tempfile.mkdtemp(prefix="vdm-e2e-")
        for d in ("home", "run", "config", "share", "cache"):
            os.makedirs(os.path.join(self.root, d))
        os.chmod(os.path.join(self.root, "run"), 0o700)
        self.data_dir = os.path.join(self.root, "share", "com.veldmoor.launcher")
        self.game_dir = os.path.join(self.root, "share", "VeldmoorGame")
        try:
            self._make_locale()
            self._start_x()
            self._start("openbox", ["openbox", "--sm-disable"], env=self.desktop_env())
            self.poll("the window manager", lambda: "window id #" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 20)
            if tray:
                self._start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                       "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                            env=self.desktop_env())
                self.poll("the tray host", lambda: self.tray_host() is not None, 20)
            self._start_cdn()
        except BaseException:
            self.close()
            raise

    # ---- processes ----

    def desktop_env(self):
        r = self.root
        return {
            "PATH": "/usr/bin:/bin",
            "DISPLAY": self.display,
            "HOME": os.path.join(r, "home"),
            "XDG_RUNTIME_DIR": os.path.join(r, "run"),
            "XDG_CONFIG_HOME": os.path.join(r, "config"),
            "XDG_DATA_HOME": os.path.join(r, "share"),
            "XDG_CACHE_HOME": os.path.join(r, "cache"),
            "LANG": "pt_BR.UTF-8",
            "LOCPATH": self.locales,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }

    def _start(self, name, argv, env, stdout=None):
        log = open(os.path.join(self.out, name + ".log"), "ab")
        # Unbuffered, so select() on a piped stdout sees every line.
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout or log, stderr=log,
                             start_new_session=True, bufsize=0, preexec_fn=die_with_driver)
        self.procs.append(p)
        return p

    def _make_locale(self):
        """A Brazilian player: the page takes its language from the process
        locale, compiled here so the machine needs no generated locales."""
        self.locales = os.path.join(self.root, "locale")
        os.makedirs(self.locales)
        r = subprocess.run(["localedef", "-i", "pt_BR", "-f", "UTF-8", os.path.join(self.locales, "pt_BR.UTF-8")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise JourneyFailed("cannot compile the pt_BR locale: " + r.stderr)

    def _start_x(self):
        r, w = os.pipe()
        log = open(os.path.join(self.out, "xvfb.log"), "ab")
        # -noreset: the server would otherwise reset whenever its last client
        # leaves, refusing connections meanwhile.
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                             preexec_fn=die_with_driver)
        self.procs.append(p)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 20
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.5)
            if ready:
                chunk = os.read(r, 64)
                if not chunk:
                    break
                got += chunk
        os.close(r)
        if not got.strip().isdigit():
            raise JourneyFailed("Xvfb did not report a display")
        self.display = ":" + got.strip().decode()

    def _start_cdn(self):
        a = self.args
        self.cdn = self._start("cdn", [a.cdn, "--client", a.client, "--big-mib", "8", "--rate-kib", "64"],
                               env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.PIPE)
        self.base = self.cdn_line()
        if not self.base.startswith("http://127.0.0.1:"):
            raise JourneyFailed("the CDN did not start: %r" % self.base)
        self.expect_cdn("published 1.0.0")

    def cdn_line(self, timeout=20):
        ready, _, _ = select.select([self.cdn.stdout], [], [], timeout)
        return self.cdn.stdout.readline().decode().strip() if ready else ""

    def expect_cdn(self, line):
        got = self.cdn_line()
        if got != line:
            raise JourneyFailed("the CDN said %r, not %r" % (got, line))

    def publish_update(self):
        self.cdn.send_signal(signal.SIGUSR1)
        self.expect_cdn("published 2.0.0")

    def start_launcher(self, name="launcher", extra=(), env=None):
        """The launcher in this desktop; `env` in place of the desktop's
        environment (the CDN's address is added)."""
        return self._start(name, [self.args.launcher, *extra], env=dict(env or self.desktop_env(), VDM_CDN=self.base))

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(p.pid, signal.SIGKILL)  # and whatever it left in its group
            except (ProcessLookupError, PermissionError):
                pass
            if p.poll() is None:
                p.wait()
        self.procs = []
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the X session ----

    def x(self, argv):
        r = subprocess.run(argv, env={"PATH": "/usr/bin:/bin", "DISPLAY": self.display},
                           capture_output=True, text=True)
        return r.stdout

    def windows(self):
        """The launcher's own windows (the tray icon's dock window shares
        the title, not the class)."""
        ours = set(self.x(["xdotool", "search", "--classname", "^veldmoor-launcher$"]).split())
        return [w for w in self.x(["xdotool", "search", "--name", "^%s$" % WINDOW_TITLE]).split() if w in ours]

    def mapped_window(self):
        for w in self.windows():
            if "Map State: IsViewable" in self.x(["xwininfo", "-id", w]):
                return w
        return None

    def geometry(self, window):
        info = self.x(["xwininfo", "-id", window])
        vals = {k: int(v) for k, v in re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info)}
        return (vals["Absolute upper-left X"], vals["Absolute upper-left Y"], vals["Width"], vals["Height"])

    def tray_host(self, showing=False):
        """The tray host; with showing, its panel once on screen (the panel
        appears when an icon docks in it)."""
        if not showing:
            return next(iter(self.x(["xdotool", "search", "--class", "^trayer$"]).split()), None)
        trayer = set(self.x(["xdotool", "search", "--class", "^trayer$"]).split())
        for w in self.x(["xdotool", "search", "--classname", "^panel$"]).split():
            if w in trayer and "Map State: IsViewable" in self.x(["xwininfo", "-id", w]):
                return w
        return None

    def click(self, x, y, button=1):
        # The press goes out once the pointer is there (--sync), and the X
        # server hands the window its motion and its press in that order.
        self.x(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self.x(["xdotool", "click", str(button)])

    def key(self, window, keys):
        """Presses keys in the window. They go to whatever holds the X input
        focus, and the window manager answers its own bindings (alt+F4) for
        the window it has made active: the window must be both first, or the
        keys are lost elsewhere."""
        self.x(["xdotool", "windowactivate", "--sync", window])
        self.poll("the keyboard focus in the window", lambda: self.has_focus(window), 20)
        self.x(["xdotool", "key", "--clearmodifiers", keys])

    def has_focus(self, window):
        active = self.x(["xdotool", "getactivewindow"]).split()
        focus = self.x(["xdotool", "getwindowfocus"]).split()
        return active == [window] and focus == [window]

    # ---- screenshots ----

    def shot(self, name):
        self.shot_no += 1
        png = os.path.join(self.out, "%02d-%s.png" % (self.shot_no, name))
        # The fastest compression (quality 10: zlib level 1, no filter): the
        # default level took longer than reading the screen.
        subprocess.run(["import", "-silent", "-window", "root", "-quality", "10", png], check=True, capture_output=True,
                       env={"PATH": "/usr/bin:/bin", "DISPLAY": self.display})
        return png

    def readings(self, png, region):
        """The screenshot's readings, made lazily: reading(i) is the i-th."""
        made = {}

        def reading(i):
            if i not in made:
                made[i] = Screen.read(png, self.out, region, *Screen.READINGS[i])
            return made[i]
        return reading

    def wait_for(self, phrase, *also, timeout=60, step=None, region=None, boxed=False, min_height=0):
        """Polls the screen until the phrase shows, as words of its own or
        (unless boxed) inside a longer run of text, and every phrase in
        `also` shows too; returns the places the phrase shows as words of
        its own at least min_height tall, the biggest first. Reads `region`
        (x, y, width, height), else the launcher's window, else the screen."""
        step = step or norm(phrase)
        deadline = time.monotonic() + timeout
        png = None
        while True:
            if png:
                os.remove(png)  # keep only the shot that settled it
            png = self.shot(step)
            window = None if region else self.mapped_window()
            reading = self.readings(png, region or (self.geometry(window) if window else None))
            boxes = self._seek(reading, phrase, boxed, min_height)
            if boxes is not None and all(self._seek(reading, p, False, 0) is not None for p in also):
                return boxes
            if time.monotonic() >= deadline:
                fail = os.path.join(self.out, "failed-%s.png" % step)
                shutil.copy(png, fail)
                raise JourneyFailed("%s did not show after %ds; the screen read:\n%s\n(see %s)" % (
                    " + ".join(repr(p) for p in (phrase,) + also), timeout, reading(0).text(), fail))
            time.sleep(0.3)

    def _seek(self, reading, phrase, boxed, min_height):
        """Where the phrase shows in one of the readings (None: nowhere),
        trying first the way that found it last time."""
        first = self.found_by.get(phrase, 0)
        for i in [first] + [i for i in range(len(Screen.READINGS)) if i != first]:
            scr = reading(i)
            boxes = sorted((b for b in scr.find(phrase) if b.height >= min_height), key=lambda b: -b.height)
            if boxes or (not boxed and want_in(norm(phrase), scr)):
                self.found_by[phrase] = i
                return boxes
        return None

    def click_text(self, phrase, *also, min_height=0, **how):
        """Clicks the centre of the phrase where it shows biggest (a button's
        label is bigger than the same word in a sentence; min_height keeps a
        reading that found only the sentence from being clicked)."""
        box = self.wait_for(phrase, *also, boxed=True, min_height=min_height, **how)[0]
        print("%6.1fs clicking %r" % (time.monotonic() - STARTED, box), flush=True)
        self.click(*box.centre)
        return box

    def click_until(self, phrase, *shows, attempts=3, **how):
        """Clicks the phrase until what it leads to shows: a button beside
        changing text (a transfer's speed and time left) can move between
        the screenshot and the click. It is clicked again only while it
        still shows."""
        for attempt in range(attempts):
            self.click_text(phrase, **how)
            try:
                return self.wait_for(*shows, step=norm(shows[0]))
            except JourneyFailed:
                if attempt + 1 == attempts or not self.shows_now(phrase):
                    raise

    def shows_now(self, phrase):
        """Whether one screenshot of the window shows the phrase as words of its own."""
        png = self.shot("again-" + norm(phrase))
        window = self.mapped_window()
        reading = self.readings(png, self.geometry(window) if window else None)
        return self._seek(reading, phrase, True, 0) is not None

    def poll(self, what, pred, timeout):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() >= deadline:
                raise JourneyFailed("timed out waiting for %s" % what)
            time.sleep(0.1)
