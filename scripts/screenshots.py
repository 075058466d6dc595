#!/usr/bin/env python3
"""The pictures for the README, taken by scripts/screenshots.sh once it has
built the programs and the probe and set up the prefix and the display (their
environment comes from it): each program opens a DLL through File > Open,
scrolled to the top of its listing, and its window, frame and caption
included, is saved as a PNG. The programs are driven and watched through the
end-to-end harness's probe client, each step waiting for the state it brings.

    screenshots.py BUILD_DIR OUT_DIR SHOT...     SHOT: KIND:EXE:NAME:WINDOWS_PATH
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import probe_client  # noqa: E402
import x11  # noqa: E402

WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111
CMD_OPEN = 40001
WAIT_MS = 30000


class Failure(Exception):
    pass


def ask(probe, *args, text=None):
    """One probe command that must succeed; its answer's bytes."""
    try:
        code, body = probe.ask(args, text=text, timeout=WAIT_MS / 1000 + 30)
    except probe_client.ProbeError as e:
        raise Failure(str(e))
    if code != 0:
        raise Failure("probe %s: exit code %d: %s" % (
            " ".join(str(a) for a in args), code, body.decode(errors="replace").strip()))
    return body


def fields(answer):
    return dict(line.partition("=")[::2] for line in answer.decode("utf-8").splitlines())


def xwd(window):
    return subprocess.run(["xwd", "-silent", "-id", str(window)], stdout=subprocess.PIPE,
                          check=True, timeout=30).stdout


def steady_picture(probe, kind, xid):
    """The window's frame as the screen shows it once the program's latest
    drawing has reached the screen: the program draws itself anew, the
    server reports drawing into its window after that, and the picture
    taken then is the one taken the round before (the caret may blink)."""
    frame = x11.frame_of(xid)
    damage = x11.Damage(xid)
    try:
        picture = xwd(frame)
        for _ in range(20):
            damage.clear()
            ask(probe, "redraw", kind)
            damage.wait()
            again = xwd(frame)
            if again == picture:
                return picture
            picture = again
    finally:
        damage.close()
    raise Failure("%s: the picture changed at every one of 20 redraws" % kind)


def shoot(probe, build, pictures, kind, exe, name, path, log_dir):
    log = open(os.path.join(log_dir, "screenshot-%s.log" % name), "ab")
    app = probe_client.start_in_session([WINE_RUN, os.path.join(build, "shell", exe)], build,
                                        stdout=log, stderr=log)
    try:
        xid = int(fields(ask(probe, "main", kind, WAIT_MS))["xid"], 16)
        x11.wait_viewable(xid, WAIT_MS / 1000)
        ask(probe, "post", kind, WM_COMMAND, CMD_OPEN, 0)
        ask(probe, "open", WAIT_MS)
        ask(probe, "open-set", text=path.encode())
        if fields(ask(probe, "open-press", "ok", WAIT_MS)).get("outcome") != "gone":
            raise Failure("%s: the Open dialog refused %s" % (exe, path))
        # The listing is in the pane once the program has handled a message
        # posted after Open; then Ctrl+Home, as a user would press it.
        ask(probe, "settle", kind, WAIT_MS)
        if not ask(probe, "pane", kind).startswith(path.encode() + b"\r\n"):
            raise Failure("%s shows no listing of %s" % (exe, path))
        subprocess.run(["xdotool", "windowactivate", "--sync", str(xid), "key", "ctrl+Home"],
                       check=True, timeout=30)
        ask(probe, "pane-top", kind, WAIT_MS)
        picture = steady_picture(probe, kind, xid)
        out = os.path.join(pictures, name + ".png")
        subprocess.run(["convert", "xwd:-", "-strip", out], input=picture, check=True, timeout=60)
        print("screenshots: %s" % out)
        ask(probe, "hold", kind)
        ask(probe, "post", kind, WM_CLOSE, 0, 0)
        ask(probe, "exit-code", WAIT_MS)
    finally:
        probe_client.end_group(app, 5)
        log.close()


def main():
    build, pictures = sys.argv[1:3]
    log_dir = os.path.join(build, "screenshots")
    probe = probe_client.Probe(WINE_RUN, os.path.join(build, "tests", "e2e", "e2e_probe.exe"),
                               build, os.path.join(log_dir, "probe.log"))
    try:
        ask(probe, "ping")
        for shot in sys.argv[3:]:
            kind, exe, name, path = shot.split(":", 3)
            shoot(probe, build, pictures, kind, exe, name, path, log_dir)
    except (Failure, RuntimeError) as e:
        print("screenshots: %s" % e, file=sys.stderr)
        return 1
    finally:
        probe.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
