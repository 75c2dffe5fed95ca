"""A second Python thread that notes the time while a test's call runs, so
that the test sees whether the call let other Python threads run (released
the interpreter lock)."""
import threading
import time


class Ticker:
    """Used as `with Ticker(period) as ticker:`, a thread notes time.monotonic()
    every period seconds until the block ends.

    wait_for_first_tick()  returns once the thread has ticked (at most 5 s)
    between(start, end)    the ticks strictly between two times
    """

    def __init__(self, period=0.01):
        self.period = period
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        return False

    def wait_for_first_tick(self):
        deadline = time.monotonic() + 5
        while not self.ticks and time.monotonic() < deadline:
            time.sleep(self.period)

    def between(self, start, end):
        return [t for t in self.ticks if start < t < end]
