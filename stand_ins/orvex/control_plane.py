"""Control-plane client of the core library (stand-in): the authorizer's link to the control
plane, here only the receipts it emits, signed by the authorizer and handed to a receipt sink."""

from __future__ import annotations

import json
import time
from typing import Any, Callable, Mapping, Optional


class ControlPlaneClient:
    """Emits one signed receipt per authorization decision through `receipt_sink` (a callable
    taking the receipt mapping); without a sink receipts are dropped."""

    def __init__(
        self,
        url: str,
        api_key: str,
        authorizer_name: str = "authorizer",
        signing_key: Optional[Any] = None,
        receipt_sink: Optional[Callable[[Any], Any]] = None,
    ) -> None:
        self.url = url
        self.api_key = api_key
        self.authorizer_name = authorizer_name
        self.signing_key = signing_key
        self.receipt_sink = receipt_sink

    def emit_receipt(self, decision: Mapping[str, Any]) -> Mapping[str, Any]:
        receipt = {
            "version": 1,
            "authorizer": self.authorizer_name,
            "issued_at": int(time.time()),
            **decision,
        }
        if self.signing_key is not None:
            message = json.dumps(receipt, sort_keys=True, separators=(",", ":"), default=str).encode()
            receipt["authorizer_key"] = self.signing_key.public_key.to_bytes().hex()
            receipt["signature"] = self.signing_key.sign(message).hex()
        if self.receipt_sink is not None:
            self.receipt_sink(receipt)
        return receipt

    def close(self) -> None:
        close = getattr(self.receipt_sink, "close", None)
        if callable(close):
            close()

    def __repr__(self) -> str:
        return f"ControlPlaneClient(url={self.url!r}, authorizer_name={self.authorizer_name!r})"
