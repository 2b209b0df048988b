"""Reading the screen: a screenshot becomes words with boxes in screen
coordinates (tesseract), and phrases are found among them."""

import os
import subprocess
import unicodedata

LANGUAGE = "por"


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
        # Plain grey bytes: tesseract reads them as they are, with no
        # compression on the way in or out.
        prepared = os.path.join(work, "ocr-input.pgm")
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
