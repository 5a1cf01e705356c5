"""Reviewer sign-in for the dashboard pages: local logins per approver and cookie sessions.

A reviewer signs in either with a reviewer token (an API key of role "reviewer") or with a
local login (user name and password) bound to one approver. Either way the browser gets a
session: a random token in a cookie, kept here only as a hash, with its own token against
cross-site request forgery. A session opened with a reviewer token ends when that key is
revoked; one opened with a login ends when the login's password, tenant or approver changes
or the login is removed. The tables live in the control plane's SQLite file beside the others.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
import sqlite3
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

from local_control_plane.errors import ApiError, bad_request
from local_control_plane.store import Store
from local_control_plane.tokens import secret_hash

SESSION_SECONDS = 12 * 3600
_SCRYPT = {"n": 2**14, "r": 8, "p": 1, "dklen": 32}

_SCHEMA = """
CREATE TABLE IF NOT EXISTS reviewer_logins (
    username TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    approver_key TEXT NOT NULL REFERENCES approvers(public_key),
    salt BLOB NOT NULL,
    password_hash BLOB NOT NULL,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS reviewer_sessions (
    id_hash TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants(id),
    approver_key TEXT NOT NULL REFERENCES approvers(public_key),
    api_key_hash TEXT,
    username TEXT,
    csrf_token TEXT NOT NULL,
    created_at REAL NOT NULL,
    expires_at REAL NOT NULL
);
"""

_INVALID_LOGIN = ApiError(
    401,
    "invalid_login",
    "The user name or the password is wrong",
    "Sign in with the login your control plane's admin created for you, or with your reviewer token.",
)


@dataclass(frozen=True)
class Reviewer:
    """The signed-in reviewer of one session."""

    tenant: Dict[str, Any]
    approver_name: str
    approver_key: str
    csrf_token: str
    signed_in_with: str  # "login" or "token"


def _password_hash(password: str, salt: bytes) -> bytes:
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, **_SCRYPT)


class Reviewers:
    """Logins and sessions of reviewers, on the store's database."""

    def __init__(self, store: Store) -> None:
        self._store = store
        with store._lock:
            store._conn.executescript(_SCHEMA)

    # -- logins --------------------------------------------------------------

    def create_login(
        self, username: str, password: str, approver: str, tenant_slug: str = "acme"
    ) -> Dict[str, Any]:
        """A local login that signs in as `approver` (name or public key) for `tenant_slug`;
        an existing user name gets the new password and binding."""
        if not username or len(username) > 200:
            raise bad_request("username must be non-empty text of at most 200 characters")
        if len(password) < 8:
            raise bad_request("password must have at least 8 characters")
        salt = secrets.token_bytes(16)
        digest = _password_hash(password, salt)
        store = self._store
        with store._tx() as db:
            bound = store._find_approver(db, approver)
            tenant = store._ensure_tenant(db, tenant_slug, None)
            # A new password or binding ends what the old one opened: whoever held it is out.
            db.execute("DELETE FROM reviewer_sessions WHERE username = ?", (username,))
            db.execute(
                "INSERT INTO reviewer_logins (username, tenant_id, approver_key, salt, password_hash,"
                " created_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(username) DO UPDATE SET"
                " tenant_id = excluded.tenant_id, approver_key = excluded.approver_key,"
                " salt = excluded.salt, password_hash = excluded.password_hash",
                (username, tenant["id"], bound["public_key"], salt, digest, store._clock()),
            )
        return {
            "username": username,
            "tenant": store.tenant_record(tenant),
            "approver": store._approver_record(bound),
        }

    def remove_login(self, username: str) -> Dict[str, Any]:
        """Removes the login and ends its sessions."""
        with self._store._tx() as db:
            removed = db.execute("DELETE FROM reviewer_logins WHERE username = ?", (username,)).rowcount
            if not removed:
                raise ApiError(
                    404,
                    "login_not_found",
                    f"no reviewer login {username!r}",
                    "Name a login created with POST /admin/reviewer-logins.",
                )
            ended = db.execute("DELETE FROM reviewer_sessions WHERE username = ?", (username,)).rowcount
        return {"username": username, "removed": True, "sessions_ended": ended}

    # -- signing in ----------------------------------------------------------

    def sign_in_with_password(self, username: str, password: str) -> Tuple[str, Reviewer]:
        rows = self._store._read("SELECT * FROM reviewer_logins WHERE username = ?", (username,))
        # An unknown user costs the same hash as a wrong password, so timing tells nothing.
        salt = rows[0]["salt"] if rows else b"\0" * 16
        digest = _password_hash(password, salt)
        if not rows or not hmac.compare_digest(digest, rows[0]["password_hash"]):
            raise _INVALID_LOGIN
        return self._open(
            rows[0]["tenant_id"], rows[0]["approver_key"], username=username, salt=rows[0]["salt"]
        )

    def sign_in_with_token(self, token: str) -> Tuple[str, Reviewer]:
        credential = self._store.authenticate(token.strip())  # 401 for unknown or revoked keys
        if credential.role != "reviewer" or credential.approver_key is None:
            # The agent that asks for approvals must never reach the pages that grant them.
            raise ApiError(
                403,
                "forbidden",
                "This is an agent API key; it cannot open the reviewer pages",
                "Sign in with your reviewer login or your reviewer token (an API key of role "
                '"reviewer", bound to your approver).',
            )
        return self._open(
            credential.tenant["id"], credential.approver_key, api_key_hash=secret_hash(token.strip())
        )

    def _open(
        self,
        tenant_id: str,
        approver_key: str,
        *,
        username: Optional[str] = None,
        salt: Optional[bytes] = None,
        api_key_hash: Optional[str] = None,
    ) -> Tuple[str, Reviewer]:
        token = secrets.token_urlsafe(32)
        now = self._store._clock()
        with self._store._tx() as db:
            if username is not None:
                # The password was checked outside this transaction; if the login changed since
                # (a reset while the hash ran), what was checked no longer opens anything.
                row = db.execute(
                    "SELECT salt FROM reviewer_logins WHERE username = ?", (username,)
                ).fetchone()
                if row is None or row["salt"] != salt:
                    raise _INVALID_LOGIN
            db.execute(
                "INSERT INTO reviewer_sessions (id_hash, tenant_id, approver_key, api_key_hash, username,"
                " csrf_token, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (
                    secret_hash(token),
                    tenant_id,
                    approver_key,
                    api_key_hash,
                    username,
                    secrets.token_urlsafe(32),
                    now,
                    now + SESSION_SECONDS,
                ),
            )
        reviewer = self.session(token)
        assert reviewer is not None
        return token, reviewer

    # -- sessions ------------------------------------------------------------

    def session(self, token: Optional[str]) -> Optional[Reviewer]:
        """The reviewer of a live session; None for a missing, unknown, expired or revoked one."""
        if not token:
            return None
        rows = self._store._read(
            "SELECT s.*, a.name AS approver_name, t.id AS t_id, t.name AS t_name, t.slug AS t_slug,"
            " k.revoked_at AS key_revoked_at, k.role AS key_role,"
            " l.tenant_id AS login_tenant, l.approver_key AS login_approver"
            " FROM reviewer_sessions s JOIN approvers a ON a.public_key = s.approver_key"
            " JOIN tenants t ON t.id = s.tenant_id"
            " LEFT JOIN api_keys k ON k.key_hash = s.api_key_hash"
            " LEFT JOIN reviewer_logins l ON l.username = s.username WHERE s.id_hash = ?",
            (secret_hash(token),),
        )
        if not rows:
            return None
        row: sqlite3.Row = rows[0]
        if self._store._clock() >= row["expires_at"]:
            return None
        if row["api_key_hash"] is not None and (row["key_revoked_at"] is not None or row["key_role"] is None):
            return None
        if row["username"] is not None and (
            row["login_tenant"] != row["tenant_id"] or row["login_approver"] != row["approver_key"]
        ):
            return None  # the login is gone or now speaks for someone else
        return Reviewer(
            tenant={"id": row["t_id"], "name": row["t_name"], "slug": row["t_slug"]},
            approver_name=row["approver_name"],
            approver_key=row["approver_key"],
            csrf_token=row["csrf_token"],
            signed_in_with="token" if row["api_key_hash"] is not None else "login",
        )

    def sign_out(self, token: Optional[str]) -> None:
        if token:
            with self._store._tx() as db:
                db.execute("DELETE FROM reviewer_sessions WHERE id_hash = ?", (secret_hash(token),))
