"""What the Python test harnesses share: how a test that cannot run here
says so, and how it waits for what another process does."""
import os
import sys
import time


def skip(reason):
    """Skips the test, saying why; under CI=true, where CI promises what the
    test needs, fails it instead."""
    if os.environ.get("CI") == "true":
        print("cannot run here, and CI=true: %s" % reason)
        sys.exit(1)
    print("skipped: " + reason)
    sys.exit(77)


def wait_until(condition, seconds):
    """Whether `condition` came true within `seconds`, asked ten times a
    second: a process that never gets there fails the test instead of
    hanging it."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True
