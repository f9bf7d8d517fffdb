"""Other threads of a test: a lock held by another thread."""

import threading
from contextlib import contextmanager


@contextmanager
def held_by_another_thread(lock, timeout=5.0):
    """Within the block, another thread holds ``lock``; on leaving, it lets
    go of it and ends (each wait at most ``timeout`` seconds)."""
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            release.wait(timeout)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(timeout)
        yield
    finally:
        release.set()
        holder.join(timeout)
