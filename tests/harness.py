"""What the Python test harnesses share: how a test that cannot run here
says so, and how it waits for what another process does."""
import os
import sys
import time


def skip(reason):
    """Skips the test, saying why; under VOVERODEDAZ_CI=true, which the
    project's own CI sets where it promises what the test needs, fails it
    instead. A user's hosted CI sets CI=true, and promises nothing: there
    the test skips."""
    if os.environ.get("VOVERODEDAZ_CI") == "true":
        print("cannot run here, and the project's CI (VOVERODEDAZ_CI=true) promises it can: %s"
              % reason)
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
