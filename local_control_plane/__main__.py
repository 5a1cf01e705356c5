"""The local control plane as a program.

    python -m local_control_plane            # development server: see below
    python -m local_control_plane --host 127.0.0.1 --port 0 --db PATH --admin-token TOKEN

Either way the first line on stdout, once the server accepts connections, is
`listening on http://HOST:PORT`; logs go to stderr. Given `--db`, that line is all it prints (the
harness and the tests read it).

Without `--db` (or with `--dev`) it is a development server, started the way a workflow engine's
dev server is: a fresh database in a temporary folder (removed when it stops), port 8700 unless
`--port` says otherwise, two reviewers with local logins (alice and bob) and one agent API key,
all printed together with the settings an agent needs.
"""

from __future__ import annotations

import argparse
import logging
import os
import secrets
import shutil
import signal
import socket
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

_ROOT = Path(__file__).resolve().parent.parent


def _ensure_import_paths() -> None:
    # Run as a program, the server finds the stand-in core library beside itself.
    for path in (_ROOT / "stand_ins", _ROOT):
        if str(path) not in sys.path:
            sys.path.insert(0, str(path))


def _parse(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m local_control_plane", description=__doc__.splitlines()[0]
    )
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument(
        "--port",
        type=int,
        default=None,
        help=f"0 picks a free port (default 0; {DEV_PORT} for the dev server)",
    )
    parser.add_argument(
        "--db", help="SQLite database file (created if missing); without it: a development server"
    )
    parser.add_argument(
        "--dev", action="store_true", help="print reviewer logins and an agent key also with --db"
    )
    parser.add_argument(
        "--reviewer",
        action="append",
        dest="reviewers",
        metavar="NAME",
        help="development server: a reviewer with a local login (repeatable; default alice and bob)",
    )
    parser.add_argument(
        "--admin-token",
        default=os.environ.get("LOCAL_CONTROL_PLANE_ADMIN_TOKEN"),
        help="token for the X-Admin-Token header; without one the admin API is disabled",
    )
    parser.add_argument(
        "--trusted-proxy",
        action="append",
        default=[],
        metavar="ADDRESS",
        help="address or network of a reverse proxy whose X-Forwarded-Proto/-For are believed "
        "(repeatable); without one, forwarded headers are ignored",
    )
    parser.add_argument(
        "--schema-source",
        action="append",
        default=None,
        metavar="SOURCE",
        help='where schema ingestion may fetch from: "loopback" (the default), an origin such as '
        'https://tools.example:8443 (repeatable), or "none"',
    )
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    return parser.parse_args(argv)


DEV_PORT = 8700
DEV_REVIEWERS = ("alice", "bob")
DEV_TENANT = "acme"


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Name the protocol: asyncio turns Nagle off (TCP_NODELAY) only on sockets whose proto is
    # IPPROTO_TCP, and accepted connections inherit it from here. With proto 0, uvicorn's
    # separate header and body writes wait out the client's delayed ACK (~40 ms) on every
    # request of a reused connection.
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    # A restart reuses the previous port while old connections linger in TIME_WAIT.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def _seed_dev(app: Any, reviewers: List[str]) -> Dict[str, Any]:
    """Reviewers with local logins and an agent key on the app's own store, before it serves."""
    logins = []
    for name in reviewers:
        approver, _ = app.state.store.create_approver(name)
        password = secrets.token_urlsafe(12)
        app.state.reviewers.create_login(name, password, name, DEV_TENANT)
        logins.append({"username": name, "password": password, "public_key": approver["public_key"]})
    agent = app.state.store.create_api_key(DEV_TENANT)
    return {"logins": logins, "agent_key": agent["api_key"]}


def _dev_banner(base_url: str, db: str, temporary: bool, admin_token: str, seeded: Dict[str, Any]) -> str:
    width = max(len(login["username"]) for login in seeded["logins"])
    lines = [
        "",
        "Orvex local control plane (development server)",
        f"  database        {db}" + (" (removed when the server stops)" if temporary else ""),
        f"  reviewer pages  {base_url}/approvals",
    ]
    for login in seeded["logins"]:
        lines.append(
            f"  reviewer login  {login['username']:<{width}}  password {login['password']}"
            f"  approver key {login['public_key']}"
        )
    lines += [
        f"  admin token     {admin_token}",
        "",
        "An agent in another shell (the approver keys above go into its warrants):",
        "",
        f"  export ORVEX_API_KEY={seeded['agent_key']}",
        f"  export ORVEX_CONTROL_PLANE_URL={base_url}",
        f"  export ORVEX_DASHBOARD_URL={base_url}",
        f"  export PYTHONPATH={_ROOT / 'stand_ins'}{os.pathsep}{_ROOT}   # the stand-in core library",
        f"  export APPROVER_KEY={seeded['logins'][0]['public_key']}"
        f"   # {seeded['logins'][0]['username']}'s approver key, for the docs' snippets",
        "",
        "Stop it with Ctrl+C.",
        "",
    ]
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parse(argv)
    _ensure_import_paths()
    logging.basicConfig(
        stream=sys.stderr,
        level=args.log_level.upper(),
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    dev = args.dev or args.db is None
    temporary_folder = None if args.db else tempfile.mkdtemp(prefix="local-control-plane-")
    db = args.db or str(Path(temporary_folder or ".") / "control-plane.sqlite3")
    port = args.port if args.port is not None else (DEV_PORT if args.db is None else 0)
    admin_token = args.admin_token or (secrets.token_urlsafe(16) if dev else None)
    if temporary_folder is not None:
        # uvicorn hands a stop signal back to the handler it found once it has shut down; a
        # handler of ours turns it into SystemExit, so the temporary folder is still removed.
        signal.signal(signal.SIGTERM, _exit_on_signal)
    try:
        return _serve(args, db, port, admin_token, dev, temporary_folder is not None)
    except KeyboardInterrupt:
        return 0
    finally:
        if temporary_folder is not None:
            shutil.rmtree(temporary_folder, ignore_errors=True)


def _exit_on_signal(signum: int, frame: Any) -> None:
    raise SystemExit(128 + signum)


def _serve(
    args: argparse.Namespace,
    db: str,
    port: int,
    admin_token: Optional[str],
    dev: bool,
    temporary: bool,
) -> int:
    import uvicorn

    from local_control_plane.app import create_app

    Path(db).resolve().parent.mkdir(parents=True, exist_ok=True)
    try:
        sock = _bind(args.host, port)
    except OSError as exc:
        hint = " (pick another with --port, or --port 0 for any free one)" if dev else ""
        sys.stderr.write(f"cannot listen on {args.host}:{port}: {exc.strerror}{hint}\n")
        return 1
    port = sock.getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    base_url = f"http://{host}:{port}"
    try:
        app = create_app(
            db,
            admin_token,
            base_url,
            trusted_proxies=args.trusted_proxy,
            schema_sources=args.schema_source or ["loopback"],
        )
    except ValueError as exc:  # a --schema-source that is no source
        sys.stderr.write(f"python -m local_control_plane: {exc}\n")
        return 2
    banner = ""
    if dev:
        seeded = _seed_dev(app, list(args.reviewers or DEV_REVIEWERS))
        banner = _dev_banner(base_url, db, temporary, admin_token or "", seeded)

    class _Server(uvicorn.Server):
        on_started: Callable[[], None]

        async def startup(self, sockets: Optional[List[socket.socket]] = None) -> None:
            await super().startup(sockets=sockets)
            if self.started:
                self.on_started()

    def announce() -> None:
        sys.stdout.write(f"listening on {base_url}\n{banner}")
        sys.stdout.flush()

    # log_config=None keeps uvicorn on the root logger (stderr); its default would put
    # access lines on stdout, which must carry only the listening line.
    # proxy_headers off: uvicorn would otherwise believe forwarded headers from loopback peers;
    # the app applies them itself, from the proxies named with --trusted-proxy only.
    config = uvicorn.Config(
        app, log_config=None, log_level=args.log_level, lifespan="on", proxy_headers=False
    )
    server = _Server(config)
    server.on_started = announce
    server.run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
