"""How a journey reports: its steps, timed from the driver's start, and the
failure that ends it."""

import time


class JourneyFailed(Exception):
    pass


STARTED = time.monotonic()


def step(text):
    print("%6.1fs == %s" % (time.monotonic() - STARTED, text), flush=True)
