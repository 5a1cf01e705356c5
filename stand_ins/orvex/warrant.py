"""Warrants: which tools a holder may call, and which calls need a human's signed approval.

A warrant is issued (signed) by an issuer key over its canonical CBOR payload. Approval gates
are kept per tool: `None` gates the whole tool; a mapping of argument conditions
(`{"amount": {"gt": 100}}`; operators "gt", "ge", "lt", "le", "eq", "ne", "in") gates only the
calls whose arguments meet every condition. The gates travel as the "orvex.approval_gates"
extension: a CBOR map of tool name to `{"args": null}` (whole tool) or `{"args": {...}}`.

Approval rules travel in the warrant, named as everywhere else in the system: `required_approvers`
(the approvers' public keys; an approver key is held by the control plane for one reviewer, which
shows its public half) and `min_approvals` (how many of them must sign), given to `Warrant.issue`
and read back through the methods of the same names.

`Warrant.check()` is the one decision every adapter of the stand-in uses: allowed, denied
(with the error to raise) or stopped at an approval gate (with the `ApprovalRequest` to hand
to the approval handler); `approvals` (signed approvals, objects or bytes) satisfy a gate when
enough distinct listed approvers signed this call's request hash.
"""

from __future__ import annotations

import operator
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional

import cbor2

from orvex.approval import ApprovalRequest
from orvex.exceptions import AuthorizationDenied, ToolNotAuthorized
from orvex_core import PublicKey, SignedApproval, SigningKey, compute_request_hash
from orvex_core._attestation import canonical_args_cbor

APPROVAL_GATES_EXTENSION = "orvex.approval_gates"
_DOMAIN = b"orvex/warrant/v1\x00"
_OPERATORS: Dict[str, Callable[[Any, Any], Any]] = {
    "gt": operator.gt,
    "ge": operator.ge,
    "lt": operator.lt,
    "le": operator.le,
    "eq": operator.eq,
    "ne": operator.ne,
    "in": lambda a, b: a in b,
}


def _condition_met(value: Any, condition: Any) -> bool:
    if not isinstance(condition, Mapping):
        return bool(value == condition)
    try:
        return all(_OPERATORS[op](value, expected) for op, expected in condition.items())
    except (KeyError, TypeError):
        return True  # an unreadable condition gates the call rather than letting it through


@dataclass
class Decision:
    allowed: bool
    tool: str
    denial_reason: Optional[str] = None
    error: Optional[Exception] = None
    approval_request: Optional[ApprovalRequest] = None

    @property
    def needs_approval(self) -> bool:
        return self.approval_request is not None


@dataclass
class Warrant:
    holder_key: PublicKey
    tools: List[str]
    gates: Dict[str, Optional[Dict[str, Any]]] = field(default_factory=dict)
    approver_keys: List[PublicKey] = field(default_factory=list)
    threshold: Optional[int] = None
    id: str = field(default_factory=lambda: f"wrt_{uuid.uuid4().hex}")
    issuer_key: Optional[PublicKey] = None
    signature: bytes = b""

    # -- issuing and transport -------------------------------------------------------------
    @classmethod
    def issue(
        cls,
        issuer: SigningKey,
        holder_key: Any,
        tools: Iterable[str],
        *,
        gates: Optional[Dict[str, Optional[Dict[str, Any]]]] = None,
        required_approvers: Iterable[PublicKey] = (),
        min_approvals: Optional[int] = None,
        **kwargs: Any,
    ) -> Warrant:
        """A warrant signed by `issuer` for `holder_key`. At a gate, `min_approvals` of the
        `required_approvers` must sign (default: one; without approvers, any approver counts)."""
        holder = holder_key.public_key if isinstance(holder_key, SigningKey) else holder_key
        warrant = cls(
            holder_key=holder,
            tools=list(tools),
            gates=dict(gates or {}),
            approver_keys=list(required_approvers),
            threshold=min_approvals,
            issuer_key=issuer.public_key,
            **kwargs,
        )
        warrant.signature = issuer.sign(_DOMAIN + warrant._payload())
        return warrant

    def _payload(self) -> bytes:
        return cbor2.dumps(
            {
                "id": self.id,
                "holder": self.holder_key.to_bytes(),
                "tools": list(self.tools),
                "gates": self.gates,
                "approvers": [k.to_bytes() for k in self.approver_keys],
                "min": self.threshold,
                "issuer": self.issuer_key.to_bytes() if self.issuer_key else None,
            },
            canonical=True,
        )

    def to_bytes(self) -> bytes:
        return cbor2.dumps({"payload": self._payload(), "sig": self.signature}, canonical=True)

    @classmethod
    def from_bytes(cls, data: bytes, trusted_roots: Optional[Iterable[Any]] = None) -> Warrant:
        try:
            outer = cbor2.loads(bytes(data))
            body = cbor2.loads(outer["payload"])
            warrant = cls(
                holder_key=PublicKey.from_bytes(body["holder"]),
                tools=list(body["tools"]),
                gates=dict(body["gates"]),
                approver_keys=[PublicKey.from_bytes(k) for k in body["approvers"]],
                threshold=body["min"],
                id=body["id"],
                issuer_key=PublicKey.from_bytes(body["issuer"]) if body["issuer"] else None,
                signature=bytes(outer["sig"]),
            )
        except Exception as exc:
            raise AuthorizationDenied(f"malformed warrant: {exc}") from exc
        if trusted_roots is not None:
            roots = {bytes(r) if not isinstance(r, PublicKey) else r.to_bytes() for r in trusted_roots}
            if warrant.issuer_key is None or warrant.issuer_key.to_bytes() not in roots:
                raise AuthorizationDenied("warrant issuer is not a trusted root")
            if not warrant.issuer_key.verify(warrant.signature, _DOMAIN + warrant._payload()):
                raise AuthorizationDenied("warrant signature does not verify")
        return warrant

    # -- what the cloud modules read -------------------------------------------------------
    @property
    def authorized_holder(self) -> PublicKey:
        return self.holder_key

    def extension(self, name: str) -> Optional[bytes]:
        if name != APPROVAL_GATES_EXTENSION or not self.gates:
            return None
        return cbor2.dumps({tool: {"args": cond} for tool, cond in self.gates.items()})

    def min_approvals(self) -> int:
        return self.threshold if self.threshold is not None else (1 if self.gates else 0)

    def required_approvers(self) -> List[PublicKey]:
        return list(self.approver_keys)

    # -- the decision ----------------------------------------------------------------------
    def gate_applies(self, tool: str, arguments: Optional[Mapping[str, Any]]) -> bool:
        if tool not in self.gates:
            return False
        conditions = self.gates[tool]
        if conditions is None:
            return True
        args = arguments or {}
        return all(name in args and _condition_met(args[name], cond) for name, cond in conditions.items())

    def request_hash(self, tool: str, arguments: Optional[Mapping[str, Any]]) -> bytes:
        return compute_request_hash(self.id, tool, canonical_args_cbor(arguments), self.holder_key.to_bytes())

    def approvals_satisfy(
        self, tool: str, arguments: Optional[Mapping[str, Any]], approvals: Optional[Iterable[Any]]
    ) -> bool:
        expected = self.request_hash(tool, arguments)
        listed = {k.to_bytes() for k in self.approver_keys}
        signers = set()
        for item in approvals or ():
            try:
                approval = item if isinstance(item, SignedApproval) else SignedApproval.from_bytes(item)
            except ValueError:
                continue
            signer = approval.approver_key.to_bytes()
            if approval.verify(expected) and (not listed or signer in listed):
                signers.add(signer)
        return len(signers) >= max(self.min_approvals(), 1)

    def check(
        self,
        tool: str,
        arguments: Optional[Mapping[str, Any]],
        *,
        signing_key: Optional[SigningKey] = None,
        approvals: Optional[Iterable[Any]] = None,
    ) -> Decision:
        """Decides one call. At a gate without enough approvals the decision carries the approval
        request (built with `signing_key`, the holder's key, which must then be given)."""
        if tool not in self.tools:
            reason = f"tool {tool!r} is not authorized by warrant {self.id}"
            return Decision(False, tool, reason, ToolNotAuthorized(reason))
        if not self.gate_applies(tool, arguments) or self.approvals_satisfy(tool, arguments, approvals):
            return Decision(True, tool)
        reason = f"tool {tool!r} requires approval"
        if signing_key is None:
            return Decision(False, tool, reason, AuthorizationDenied(reason))
        request = ApprovalRequest.for_call(
            signing_key,
            warrant_id=self.id,
            tool=tool,
            arguments=arguments,
            required_approvers=self.approver_keys or None,
            min_approvals=self.min_approvals(),
        )
        return Decision(False, tool, reason, AuthorizationDenied(reason), request)
