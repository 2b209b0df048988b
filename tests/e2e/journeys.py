#!/usr/bin/env python3
"""End-to-end journeys of the real launcher, driven through the screen.

Each journey group runs in a private virtual X session (Xvfb on a display it
picks itself, openbox, and for the tray an XEmbed host) with a private home,
against a CDN on 127.0.0.1. What to click is found by reading screenshots with
tesseract; clicks and keys go through xdotool. Every wait polls with a bound.

    journeys.py GROUP --launcher EXE --cdn EXE --client EXE --update-tool EXE --out DIR

GROUP is one of: install_play, choose_folder, pause_resume, tray_instance,
access (the same update heard through AT-SPI, as a screen reader hears it).
Exit codes: 0 passed, 1 failed, 77 a desktop tool is missing (skipped).
Screenshots and logs of the run stay in DIR (a failed step leaves
"failed-<step>.png" beside them).

The journeys live here; the modules beside this file hold the rest: ocr
(reading the screen), desktop (the X session, its processes, clicking what
shows), checks (what a journey leaves on disk) and report (steps, failures).
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the modules beside this one stay clean of caches

import access
from checks import bytes_in, check_folder_matches, expect_exit, release_manifest
from desktop import Session
from ocr import LANGUAGE
from report import STARTED, JourneyFailed, step

SKIP = 77
TOOLS = ["localedef", "Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import", "convert", "tesseract"]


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
    s.poll("settings.json naming the chosen folder", lambda: settings_install_dir(s) == chosen, 30)

    step("the dialog stays open on the chosen folder and its free space; Install now installs there")
    s.click_text("Instalar agora", "Jogos", "Espaço livre", step="install-dialog-chosen")
    s.wait_for("Jogar", timeout=90, step="installed")
    check_folder_matches(chosen, release_manifest(s.base))
    if os.path.exists(s.game_dir):
        raise JourneyFailed("the default folder was written to")
    if settings_install_dir(s) != chosen:
        raise JourneyFailed("settings.json names %r as the game folder" % settings_install_dir(s))


def installed_then_published(s):
    """Release 1.0.0 installed headlessly, then 2.0.0 published with a big
    file sent slowly; returns 2.0.0's manifest."""
    step("release 1.0.0 installed, then 2.0.0 published with a big slow file")
    os.makedirs(s.data_dir)
    with open(os.path.join(s.data_dir, "settings.json"), "w") as f:
        json.dump({"installDir": s.game_dir, "autoUpdate": False}, f)
    r = subprocess.run([s.args.update_tool, "--cdn", s.base, "--dir", s.game_dir], capture_output=True)
    if r.returncode != 0:
        raise JourneyFailed("the headless install failed: %s" % r.stderr.decode())
    s.publish_update()
    return release_manifest(s.base)


def journey_pause_resume(s):
    manifest = installed_then_published(s)

    step("the update button starts the update")
    s.start_launcher()
    s.click_text("Atualizar", min_height=16, timeout=60)
    s.wait_for("Pausar", step="updating")
    before = bytes_in(s.game_dir)
    s.poll("bytes arriving", lambda: bytes_in(s.game_dir) > before, 30)

    step("pause stops the transfer")
    s.click_until("Pausar", "Continuar", "Download pausado")
    # The CDN sees the launcher let go of the slow answer; a pause that kept
    # the transfer going never gets there (the object takes minutes).
    stopped = s.cdn_line(30)
    if not re.fullmatch(r"stopped after \d+ of \d+", stopped):
        raise JourneyFailed("the transfer went on while paused (CDN: %r)" % stopped)
    held = bytes_in(s.game_dir)

    step("resume finishes the update, going on from where it stopped")
    s.wait_for("Continuar", "Download pausado", step="still-paused")
    now = bytes_in(s.game_dir)
    if now != held:
        raise JourneyFailed("bytes still arrive while paused: %d -> %d" % (held, now))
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


def journey_access(s):
    """An update run by keyboard, heard as a screen reader hears it: each
    change of the play block's state comes as a new child of its status live
    region, the play button's name is the word on screen, and the control
    that replaces a pressed one gets the focus (and its focus event)."""
    installed_then_published(s)
    ax = access.A11y(s)
    s.start_launcher(env=ax.env())

    step("the language button is a button that opens a menu, not a combo box")
    lang = ax.wait_find("the language button", lambda o: o.get_name().startswith("Idioma"))
    if access.role(lang) != "push button":
        raise JourneyFailed("the language button is a %s" % access.role(lang))

    step("the play button's name is the word it shows")
    play = ax.wait_find("the play button", lambda o: access.role(o) == "push button" and o.get_name().casefold() == "atualizar")
    watch = access.PlayButton(s, ax, play)
    watch.focus(play)
    watch.shows("Atualizar")

    step("Enter on the play button starts the update")
    before = bytes_in(s.game_dir)
    watch.enter()
    pause = ax.wait_find("the Pause button", lambda o: access.role(o) == "push button" and o.get_name().casefold() == "pausar")
    # Paused with bytes in hand, the rest comes at full speed after the resume.
    s.poll("bytes arriving", lambda: bytes_in(s.game_dir) > before, 30)

    step("Enter on Pause gives the focus to Resume, which takes its place")
    watch.focus(pause)
    since = len(ax.events)
    watch.enter()
    ax.until("a focus event on Continuar", lambda: ax.focus_since(since, "continuar"))
    watch.shows("Continuar")

    step("Enter on Resume finishes the update; the button is known as Jogar")
    watch.enter()
    watch.shows("Jogar", timeout=120)

    step("every change of state was told to assistive tech, in order")
    # The rest of the file comes at full speed after the resume: the state
    # that says so may be gone before it is told, and the end is told anyway.
    said = ax.said_in("status bar")
    want = ["Nova atualização", "Atualizando", "Download pausado", "Tudo pronto"]
    at = 0
    for line in said:
        if at < len(want) and line.startswith(want[at]):
            at += 1
    if at < len(want):
        raise JourneyFailed("the status told %r; missing %r" % (said, want[at:]))

    step("a month change in the calendar is told, and the month is a heading")
    watch.focus(ax.wait_find("the calendar's button", lambda o: access.role(o) == "push button" and o.get_name() == "Calendário"))
    watch.enter()
    nxt = ax.wait_find("the next month's button", lambda o: access.role(o) == "push button" and o.get_name() == "Próximo mês")
    heading = ax.wait_find("the month's heading", lambda o: access.role(o) == "heading" and re.search(r"\d{4}$", access.text_of(o)))
    before = access.text_of(heading)
    watch.focus(nxt)
    told = len(ax.said_in("status bar"))
    watch.enter()
    ax.until("the new month told", lambda: len(ax.said_in("status bar")) > told)
    month = ax.said_in("status bar")[-1]
    if month.casefold() == before.casefold() or not re.search(r"\d{4}$", month):
        raise JourneyFailed("a month change told %r (the month before: %r)" % (month, before))
    if not ax.focus_since(0, "próximo mês") or ax.focus is None or access.name_of(ax.focus) != "Próximo mês":
        raise JourneyFailed("the focus left the next month's button")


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
    # With the window out of the way the menu is read alone: the page's top
    # bar behind it would run into its words.
    s.x(["xdotool", "windowminimize", "--sync", s.mapped_window()])
    s.poll("the window minimised", lambda: s.mapped_window() is None, 20)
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
    "access": (journey_access, False),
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
    missing = missing_tools(tray) + (access.available() if args.group == "access" else [])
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
