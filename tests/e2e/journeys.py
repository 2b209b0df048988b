#!/usr/bin/env python3
"""End-to-end journeys of the real launcher, driven through the screen.

Each journey group runs in a private virtual X session (Xvfb on a display it
picks itself, openbox, and for the tray an XEmbed host) with a private home,
against a CDN on 127.0.0.1. What to click is found by reading screenshots with
tesseract; clicks and keys go through xdotool. Every wait polls with a bound.

    journeys.py GROUP --launcher EXE --cdn EXE --client EXE --update-tool EXE --out DIR

GROUP is one of: install_play, choose_folder, pause_resume, tray_instance.
Exit codes: 0 passed, 1 failed, 77 a desktop tool is missing (skipped).
Screenshots and logs of the run stay in DIR (a failed step leaves
"failed-<step>.png" beside them).
"""

import argparse
import ctypes
import glob
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.request

SKIP = 77
TOOLS = ["localedef", "Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import", "convert", "tesseract"]
WINDOW_TITLE = "Veldmoor"
LANGUAGE = "por"


class JourneyFailed(Exception):
    pass


_libc = ctypes.CDLL(None, use_errno=True)


def die_with_driver():
    """Run in each child before it starts: should the driver itself be
    killed (a ctest timeout), the kernel ends the child too."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def norm(text):
    """Letters and digits only, lower case, accents dropped: OCR reads accents
    and punctuation unreliably, and letter-spaced labels split into pieces."""
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(c for c in decomposed if c.isalnum() and not unicodedata.combining(c)).lower()


class Box:
    def __init__(self, left, top, width, height, text):
        self.left, self.top, self.width, self.height, self.text = left, top, width, height, text

    @property
    def centre(self):
        return self.left + self.width // 2, self.top + self.height // 2

    def __repr__(self):
        return "%r at %d,%d %dx%d" % (self.text, self.left, self.top, self.width, self.height)


def union(words):
    left = min(w.left for w in words)
    top = min(w.top for w in words)
    right = max(w.left + w.width for w in words)
    bottom = max(w.top + w.height for w in words)
    return Box(left, top, right - left, bottom - top, " ".join(w.text for w in words))


class Screen:
    """What the screen shows, as words with boxes in screen coordinates."""

    def __init__(self, lines):
        self.lines = lines  # list of lists of Box, in reading order

    # How a screenshot is prepared for reading, tried in turn until the text
    # sought shows: (scale, filter). Small light-on-dark text reads best
    # inverted and upscaled; the big letter-spaced dark labels of the orange
    # buttons read best downscaled, the white ones on the striped progress
    # button once everything but white is dropped.
    READINGS = [(2, ["-negate"]), (1, ["-negate"]), (0.75, []), (1, ["-threshold", "80%", "-negate"])]

    @staticmethod
    def read(png, work, region, scale, filters):
        """Reads the screenshot, or only `region` (x, y, width, height) of it."""
        crop = ["-crop", "%dx%d+%d+%d" % (region[2], region[3], region[0], region[1]), "+repage"] if region else []
        prepared = os.path.join(work, "ocr-input.png")
        subprocess.run(["convert", png, *crop, "-colorspace", "Gray", *filters, "-resize",
                        "%d%%" % (100 * scale), prepared], check=True)
        # One thread: tesseract's OpenMP threads crawl on a busy machine.
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        out = subprocess.run(["tesseract", prepared, "-", "-l", LANGUAGE, "--psm", "3", "tsv"],
                             check=True, capture_output=True, text=True, env=env).stdout
        dx, dy = (region[0], region[1]) if region else (0, 0)
        lines = {}
        for row in out.splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) < 12 or cols[0] != "5" or not cols[11].strip():
                continue
            key = (int(cols[2]), int(cols[3]), int(cols[4]))
            left, top, width, height = (int(int(v) / scale) for v in cols[6:10])
            lines.setdefault(key, []).append(Box(dx + left, dy + top, width, height, cols[11].strip()))
        return Screen([lines[k] for k in sorted(lines)])

    def text(self):
        return "\n".join(" ".join(w.text for w in line) for line in self.lines)

    def find(self, phrase):
        """Every place the phrase shows, as the union of the words it spans
        (a phrase may be one word read in pieces, or several words)."""
        want = norm(phrase)
        found = []
        for line in self.lines:
            for i in range(len(line)):
                got = ""
                for j in range(i, min(len(line), i + 8)):
                    got += norm(line[j].text)
                    if got == want:
                        found.append(union(line[i:j + 1]))
                        break
                    if not want.startswith(got):
                        break
        return found


def want_in(want, screen):
    """Whether the phrase shows inside a longer run of text on one line."""
    return any(want in norm("".join(w.text for w in line)) for line in screen.lines)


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
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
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

    def launcher_env(self):
        env = self.desktop_env()
        env["VDM_CDN"] = self.base
        return env

    def start_launcher(self, name="launcher", extra=()):
        return self._start(name, [self.args.launcher, *extra], env=self.launcher_env())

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
        self.x(["xdotool", "mousemove", "--sync", str(x), str(y)])
        time.sleep(0.1)  # let the page see the pointer arrive before the press
        self.x(["xdotool", "click", str(button)])

    def key(self, window, keys):
        self.x(["xdotool", "windowactivate", "--sync", window])
        self.x(["xdotool", "key", "--clearmodifiers", keys])

    # ---- screenshots ----

    def shot(self, name):
        self.shot_no += 1
        png = os.path.join(self.out, "%02d-%s.png" % (self.shot_no, name))
        subprocess.run(["import", "-silent", "-window", "root", png], check=True, capture_output=True,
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


# ---- checks on disk ----

def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def release_manifest(base):
    latest = json.loads(fetch(base + "/client/latest.json"))
    return json.loads(fetch(base + "/client/" + latest["manifest"]))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check_folder_matches(folder, manifest):
    """Every file of the release is in the folder with its size and digest,
    and no half-written file is left beside it."""
    problems = []
    for f in manifest["files"]:
        path = os.path.join(folder, *f["p"].split("/"))
        if not os.path.isfile(path):
            problems.append("missing " + f["p"])
        elif os.path.getsize(path) != f["s"] or sha256_file(path) != f["h"]:
            problems.append("differs " + f["p"])
    leftovers = glob.glob(os.path.join(folder, "**", "*.vdmnew"), recursive=True)
    problems += ["left over " + os.path.relpath(p, folder) for p in leftovers]
    if problems:
        raise JourneyFailed("the folder does not match release %s: %s" % (manifest["version"], ", ".join(problems)))


def bytes_in(folder):
    total = 0
    for dirpath, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(dirpath, name))
            except OSError:
                pass
    return total


def expect_exit(proc, code, timeout, what):
    try:
        got = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise JourneyFailed("%s: still running after %ds" % (what, timeout))
    if got != code:
        raise JourneyFailed("%s: ended with %d, not %d" % (what, got, code))


STARTED = time.monotonic()


def step(text):
    print("%6.1fs == %s" % (time.monotonic() - STARTED, text), flush=True)


# ---- the journeys ----

def journey_install_play(s):
    step("first start with an empty data folder shows the install button")
    assert not os.path.exists(s.data_dir)
    launcher = s.start_launcher()
    s.click_text("Instalar", min_height=16, step="first-start")

    step("the install dialog installs into the default folder")
    # The dialog offers the default folder, which the player keeps.
    s.click_text("Instalar agora", "Alterar pasta", "VeldmoorGame", step="install-dialog")
    s.wait_for("Jogar", timeout=90, step="installed")
    check_folder_matches(s.game_dir, release_manifest(s.base))

    step("the play button starts the client with the release's arguments")
    s.click_text("Jogar")
    s.poll("the client's record", lambda: glob.glob(os.path.join(s.game_dir, "started-*.txt")), 30)
    records = glob.glob(os.path.join(s.game_dir, "started-*.txt"))
    if len(records) != 1:
        raise JourneyFailed("expected one client start, found %d" % len(records))
    args = open(records[0]).read().split("\n")[:-1]
    if args != ["--e2e-release", "--world=emberfall"]:
        raise JourneyFailed("the client got %r" % args)
    # The client ends at once; the launcher is back with the play button.
    s.poll("the window back after the client ended", lambda: s.mapped_window() is not None, 30)
    s.wait_for("Jogar", step="after-play")
    if launcher.poll() is not None:
        raise JourneyFailed("the launcher ended with %d" % launcher.returncode)


def settings_install_dir(s):
    try:
        with open(os.path.join(s.data_dir, "settings.json")) as f:
            return os.path.normpath(json.load(f).get("installDir") or "")
    except (OSError, ValueError):
        return None


def journey_choose_folder(s):
    step("the install dialog's folder picker chooses where the game goes")
    chosen = os.path.join(s.root, "home", "Jogos")
    os.makedirs(chosen)  # an empty folder takes the game itself
    s.start_launcher()
    s.click_text("Instalar", min_height=16, step="first-start")
    s.click_text("Alterar pasta", "Instalar agora", step="install-dialog")
    s.poll("the folder picker", lambda: s.x(["xdotool", "search", "--onlyvisible", "--name", "^Pasta do jogo$"]).split(), 30)
    picker = s.x(["xdotool", "search", "--onlyvisible", "--name", "^Pasta do jogo$"]).split()[0]
    s.shot("picker")
    s.key(picker, "ctrl+l")
    s.x(["xdotool", "type", "--delay", "20", chosen])
    s.x(["xdotool", "key", "Return"])
    s.poll("the picker closed", lambda: not s.x(["xdotool", "search", "--onlyvisible", "--name", "^Pasta do jogo$"]).split(), 30)
    # The choice is saved before the page hears of it, and the page then
    # closes the dialog: wait for both, or the next click lands on the
    # dialog that is about to go.
    s.poll("settings.json naming the chosen folder", lambda: settings_install_dir(s) == chosen, 30)
    s.poll("the install dialog closed", lambda: not s.shows_now("Instalar agora"), 30)

    step("the install goes into the chosen folder")
    s.click_text("Instalar", min_height=16, step="folder-chosen")
    s.click_text("Instalar agora", "Jogos", step="install-dialog-chosen")
    s.wait_for("Jogar", timeout=90, step="installed")
    check_folder_matches(chosen, release_manifest(s.base))
    if os.path.exists(s.game_dir):
        raise JourneyFailed("the default folder was written to")
    if settings_install_dir(s) != chosen:
        raise JourneyFailed("settings.json names %r as the game folder" % settings_install_dir(s))


def journey_pause_resume(s):
    step("release 1.0.0 installed, then 2.0.0 published with a big slow file")
    os.makedirs(s.data_dir)
    with open(os.path.join(s.data_dir, "settings.json"), "w") as f:
        json.dump({"installDir": s.game_dir, "autoUpdate": False}, f)
    r = subprocess.run([s.args.update_tool, "--cdn", s.base, "--dir", s.game_dir], capture_output=True)
    if r.returncode != 0:
        raise JourneyFailed("the headless install failed: %s" % r.stderr.decode())
    s.publish_update()
    manifest = release_manifest(s.base)

    step("the update button starts the update")
    s.start_launcher()
    s.click_text("Atualizar", min_height=16, timeout=60)
    s.wait_for("Pausar", step="updating")
    before = bytes_in(s.game_dir)
    s.poll("bytes arriving", lambda: bytes_in(s.game_dir) > before, 30)

    step("pause stops the transfer")
    s.click_until("Pausar", "Continuar", "Download pausado")
    held = bytes_in(s.game_dir)
    for _ in range(6):  # the transfer has ended: nothing more lands on disk
        time.sleep(0.25)
        now = bytes_in(s.game_dir)
        if now != held:
            raise JourneyFailed("bytes still arrive while paused: %d -> %d" % (held, now))

    step("resume finishes the update, going on from where it stopped")
    s.click_text("Continuar")
    resumed = s.cdn_line(30)
    # The pause landed mid-transfer, and the resume asked for the rest only.
    m = re.fullmatch(r"resumed from (\d+) of (\d+)", resumed)
    if not m or not 0 < int(m.group(1)) < int(m.group(2)):
        raise JourneyFailed("the download did not resume where it stopped (CDN: %r)" % resumed)
    s.wait_for("Jogar", timeout=60, step="updated")
    check_folder_matches(s.game_dir, manifest)
    if bytes_in(os.path.join(s.game_dir, ".vdmlauncher", "parts")) != 0:
        raise JourneyFailed("partial downloads left behind")


def journey_tray_instance(s):
    first = s.start_launcher()
    s.wait_for("Instalar", step="started")
    window = s.mapped_window()
    if window is None:
        raise JourneyFailed("no mapped launcher window")

    step("closing the window hides it to the tray (closeToTray)")
    s.key(window, "alt+F4")
    s.poll("the window hidden", lambda: s.mapped_window() is None, 20)
    s.shot("hidden")
    if first.poll() is not None:
        raise JourneyFailed("closing the window ended the launcher (%d)" % first.returncode)

    step("a second start raises the hidden window and ends with 0")
    expect_exit(s.start_launcher("second"), 0, 30, "the second start")
    s.poll("the window raised", lambda: s.mapped_window() is not None, 20)
    s.wait_for("Instalar", step="raised")

    step("a second start raises the minimised window too")
    s.x(["xdotool", "windowminimize", "--sync", s.mapped_window()])
    s.poll("the window minimised", lambda: s.mapped_window() is None, 20)
    expect_exit(s.start_launcher("third"), 0, 30, "the third start")
    s.poll("the window raised", lambda: s.mapped_window() is not None, 20)
    s.wait_for("Instalar", step="raised-again")

    step("quitting from the tray menu ends the launcher with 0")
    s.poll("the tray icon docked", lambda: s.tray_host(showing=True) is not None, 20)
    x, y, w, h = s.geometry(s.tray_host(showing=True))
    s.click(x + w // 2, y + h // 2, button=3)
    # The menu opens beside the icon: read the screen around it.
    near = (max(0, x + w // 2 - 400), max(0, y + h // 2 - 300), 800, 600)
    s.click_text("Sair", "Abrir Veldmoor", "Procurar atualizações", step="tray-menu", region=near)
    expect_exit(first, 0, 20, "the launcher after Sair")
    if s.windows():
        raise JourneyFailed("a launcher window is left after quitting")

    step("with closeToTray off, closing the window quits with 0")
    os.makedirs(s.data_dir, exist_ok=True)
    with open(os.path.join(s.data_dir, "settings.json"), "w") as f:
        json.dump({"closeToTray": False}, f)
    last = s.start_launcher("closing")
    s.wait_for("Instalar", step="close-quits")
    s.key(s.mapped_window(), "alt+F4")
    expect_exit(last, 0, 20, "the launcher closed with closeToTray off")


JOURNEYS = {
    "install_play": (journey_install_play, False),
    "choose_folder": (journey_choose_folder, False),
    "pause_resume": (journey_pause_resume, False),
    "tray_instance": (journey_tray_instance, True),
}


def missing_tools(tray):
    missing = [t for t in TOOLS + (["trayer"] if tray else []) if shutil.which(t, path="/usr/bin:/bin:/usr/local/bin") is None]
    if not missing:
        langs = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True).stdout.split()
        if LANGUAGE not in langs:
            missing.append("tesseract language data '%s'" % LANGUAGE)
    return missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("group", choices=sorted(JOURNEYS))
    for opt in ("--launcher", "--cdn", "--client", "--update-tool", "--out"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    journey, tray = JOURNEYS[args.group]
    missing = missing_tools(tray)
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    # ctest ends a test that overruns with SIGTERM: clean up as for a failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    s = None
    try:
        s = Session(args, tray=tray)
        journey(s)
    except JourneyFailed as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    finally:
        if s:
            s.close()
        print("%s took %.1fs; screenshots and logs in %s" % (args.group, time.monotonic() - STARTED, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
