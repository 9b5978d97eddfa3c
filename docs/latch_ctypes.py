#!/usr/bin/env python3
"""A named lock of a latchyard from Python, through the C interface of the client library
(latch/latch.h) and ctypes, with nothing to build.

    python3 latch_ctypes.py LIBRARY PIPE NAME

LIBRARY is the shared library (liblatch.so.0 on Linux, liblatch.dll on Windows), PIPE the
pipe name latchyard serves, NAME the lock. The script takes the lock with a `with` block,
shows that another thread (another client) finds it busy meanwhile, and gives it back; then it
takes a share of it, which another thread shares too but cannot hold alone meanwhile, and
whose upgrade to the exclusive lock is refused. Each hold's fencing token (latch_token) is
higher than the hold's before.
"""
import contextlib
import ctypes
import sys
import threading

LATCH_OK, LATCH_BUSY, LATCH_TIMEDOUT = 0, 1, 2
LATCH_ENOTHELD, LATCH_EDEADLK = 12, 15


class LatchError(Exception):
    def __init__(self, status, library):
        detail = library.latch_last_error().decode("utf-8", "replace")
        super().__init__(f"{library.latch_strerror(status).decode()}: {detail}")
        self.status = status


def load(path):
    library = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    library.latch_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(handle)]
    library.latch_lock.argtypes = [handle, ctypes.c_long]
    library.latch_trylock.argtypes = [handle]
    library.latch_lock_shared.argtypes = [handle, ctypes.c_long]
    library.latch_trylock_shared.argtypes = [handle]
    library.latch_unlock.argtypes = [handle]
    library.latch_token.argtypes = [handle, ctypes.POINTER(ctypes.c_uint64)]
    library.latch_close.argtypes = [ctypes.POINTER(handle)]
    library.latch_strerror.argtypes = [ctypes.c_int]
    library.latch_strerror.restype = ctypes.c_char_p
    library.latch_last_error.argtypes = []
    library.latch_last_error.restype = ctypes.c_char_p
    for name in ("latch_open", "latch_lock", "latch_trylock", "latch_lock_shared",
                 "latch_trylock_shared", "latch_unlock", "latch_token", "latch_close"):
        getattr(library, name).restype = ctypes.c_int
    return library


class NamedLock:
    """One named lock; each Python thread that uses it is a client of its own."""

    def __init__(self, library, pipe, name):
        self._library = library
        self._handle = ctypes.c_void_p()
        self._check(library.latch_open(pipe.encode(), name.encode(), ctypes.byref(self._handle)))

    def _check(self, status, allowed=(LATCH_OK,)):
        if status not in allowed:
            raise LatchError(status, self._library)
        return status

    def acquire(self, timeout_ms=-1):
        """True once held; False when timeout_ms (not -1) ran out."""
        status = self._library.latch_lock(self._handle, timeout_ms)
        return self._check(status, (LATCH_OK, LATCH_TIMEDOUT)) == LATCH_OK

    def try_acquire(self):
        status = self._library.latch_trylock(self._handle)
        return self._check(status, (LATCH_OK, LATCH_BUSY)) == LATCH_OK

    def acquire_shared(self, timeout_ms=-1):
        """A share, which other clients may hold at once: True once held, False when timeout_ms
        (not -1) ran out."""
        status = self._library.latch_lock_shared(self._handle, timeout_ms)
        return self._check(status, (LATCH_OK, LATCH_TIMEDOUT)) == LATCH_OK

    def try_acquire_shared(self):
        status = self._library.latch_trylock_shared(self._handle)
        return self._check(status, (LATCH_OK, LATCH_BUSY)) == LATCH_OK

    def release(self):
        """Gives back one hold, exclusive or shared."""
        self._check(self._library.latch_unlock(self._handle))

    def token(self):
        """The fencing token of this thread's hold: hand it to what the lock protects, which
        refuses a write whose token is lower than the last it accepted."""
        token = ctypes.c_uint64()
        self._check(self._library.latch_token(self._handle, ctypes.byref(token)))
        return token.value

    @contextlib.contextmanager
    def shared(self):
        """A share for a `with` block: `with door.shared(): ...`."""
        self.acquire_shared()
        try:
            yield self
        finally:
            self.release()

    def close(self):
        # latch_close clears the handle, so a second close is an error code, not a crash.
        return self._library.latch_close(ctypes.byref(self._handle))

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    library = load(argv[1])
    door = NamedLock(library, argv[2], argv[3])
    try:
        with door:
            print("held")
            first = door.token()
            seen = {}
            other = threading.Thread(target=lambda: seen.update(busy=not door.try_acquire(),
                                                                 timed=door.acquire(100)))
            other.start()
            other.join()
            print("another thread:", "busy" if seen["busy"] else "got it",
                  "and timed out" if not seen["timed"] else "and got it")
        print("released")
        other = threading.Thread(target=lambda: seen.update(free=door.try_acquire()))
        other.start()
        other.join()
        print("another thread:", "got it" if seen["free"] else "busy")
        with door.shared():
            print("shared, with a token", "above" if door.token() > first else "not above",
                  "the first hold's")

            def another():
                seen["shares"] = door.try_acquire_shared()
                if seen["shares"]:
                    door.release()
                seen["alone"] = door.try_acquire()
                if seen["alone"]:
                    door.release()

            other = threading.Thread(target=another)
            other.start()
            other.join()
            print("another thread:", "shares it" if seen["shares"] else "cannot share it",
                  "and holds it alone" if seen["alone"] else "but cannot hold it alone")
            try:
                door.acquire()
                door.release()
                print("upgraded")
            except LatchError as error:
                if error.status != LATCH_EDEADLK:
                    raise
                print("upgrade refused:", library.latch_strerror(error.status).decode())
        print("released")
        try:
            door.token()
        except LatchError as error:
            if error.status != LATCH_ENOTHELD:
                raise
            print("no token:", library.latch_strerror(error.status).decode())
        try:
            NamedLock(library, argv[2], "x" * 256)
        except LatchError as error:
            print("refused:", error)
    finally:
        print("close:", library.latch_strerror(door.close()).decode())
        print("close again:", library.latch_strerror(door.close()).decode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
