"""The request deadline of the current context, read by both clients and their transport.

Apart from ``_transport`` so that the clients can set and read it without loading the transport
(and h11 with it) before their first request.
"""

from __future__ import annotations

import contextvars
from typing import Optional

deadline: contextvars.ContextVar[Optional[float]] = contextvars.ContextVar(
    "orvex_cloud_deadline", default=None
)
"""When set, the :func:`time.monotonic` time by which every request made in this context must
have its whole answer; see ``orvex_cloud.client.poll_within``."""
