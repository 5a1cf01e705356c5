"""Throttling of reviewer sign-ins, per user name and per client address.

Each attempt is charged as a failure before the password is checked and refunded when it was
right, so attempts sent at once cannot slip past the count while their hashes run. After a few
failures every further one makes the key wait twice as long as the last (up to a ceiling); an
attempt during the wait is refused with 429 and Retry-After without looking at the password,
so the right password does not get through a wait either. Kept in memory: a restart forgets
it, like any lockout that must not outlive a mistake for long.
"""

from __future__ import annotations

import math
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple


@dataclass
class _Entry:
    failures: int = 0
    locked_until: float = 0.0
    last: float = 0.0


class LoginThrottle:
    """After `free_per_user` / `free_per_address` failures the key waits `base_delay` seconds,
    after each further one twice as long as before, at most `max_delay`. A key without a failure
    for `forget_after` seconds starts again; at most `max_keys` keys are kept (the stalest go
    first)."""

    def __init__(
        self,
        *,
        free_per_user: int = 5,
        free_per_address: int = 20,
        base_delay: float = 1.0,
        max_delay: float = 900.0,
        forget_after: float = 3600.0,
        max_keys: int = 10_000,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.free_per_user = free_per_user
        self.free_per_address = free_per_address
        self.base_delay = base_delay
        self.max_delay = max_delay
        self.forget_after = forget_after
        self.max_keys = max_keys
        self._clock = clock
        self._lock = threading.Lock()
        self._entries: OrderedDict[str, _Entry] = OrderedDict()

    def _keys(self, username: Optional[str], address: str) -> List[Tuple[str, int]]:
        keys = [("addr:" + address, self.free_per_address)]
        if username is not None:
            keys.append(("user:" + username, self.free_per_user))
        return keys

    def _entry(self, key: str, now: float) -> _Entry:
        entry = self._entries.get(key)
        if entry is None or (now - entry.last > self.forget_after and now >= entry.locked_until):
            entry = _Entry()
            self._entries[key] = entry
        self._entries.move_to_end(key)
        while len(self._entries) > self.max_keys:
            self._entries.popitem(last=False)
        return entry

    def admit(self, username: Optional[str], address: str) -> Optional[float]:
        """None when the attempt may go on (it is charged as a failure until `succeeded`);
        otherwise the seconds to wait."""
        now = self._clock()
        with self._lock:
            entries = [(self._entry(key, now), free) for key, free in self._keys(username, address)]
            wait = max(entry.locked_until - now for entry, _ in entries)
            if wait > 0:
                return wait
            for entry, free in entries:
                entry.failures += 1
                entry.last = now
                if entry.failures >= free:
                    delay = self.base_delay * 2 ** min(entry.failures - free, 60)
                    entry.locked_until = now + min(delay, self.max_delay)
            return None

    def succeeded(self, username: Optional[str], address: str) -> None:
        """The attempt admitted last for these keys was right: the user starts again, the
        address gets its charge back."""
        with self._lock:
            for key, free in self._keys(username, address):
                entry = self._entries.get(key)
                if entry is None:
                    continue
                if key.startswith("user:"):
                    del self._entries[key]
                    continue
                entry.failures = max(entry.failures - 1, 0)
                if entry.failures < free:
                    entry.locked_until = 0.0


def retry_after(seconds: float) -> str:
    """The Retry-After value for a wait: whole seconds, rounded up, at least 1."""
    return str(max(1, math.ceil(seconds)))
