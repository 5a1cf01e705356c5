"""Scale benchmark: many approval handler runs at once against the local control plane (loopback).

    .venv/bin/python bench/scale.py [--runs 1000] [--blocking 200] [--poll 0.5] [--timeout 300]

Phase "async" runs --runs asynchronous handler calls on one event loop in this process; phase
"blocking" runs --blocking blocking handler calls in a thread pool in a child process of its own,
so that its peak memory is not the async phase's. In both, a reviewer in another process lists the
pending requests and approves them from 16 threads, and reports when each approval was answered.
"""

import argparse
import array
import asyncio
import gc
import json
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# Also run by spawned reviewer processes, which import this file without its __main__ block.
for _path in (str(ROOT), str(ROOT / "stand_ins")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from orvex.approval import ApprovalRequest  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

REVIEWER_THREADS = 16
MB = 1024 * 1024


# -- measurements ----------------------------------------------------------------


def proc_status(field):
    """A line of /proc/self/status in bytes (memory) or as a count (Threads)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                parts = line.split()
                return int(parts[1]) * 1024 if len(parts) > 2 and parts[2] == "kB" else int(parts[1])
    raise KeyError(field)


def open_sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


class ThreadPeaks:
    def __init__(self):
        self.python = threading.active_count()
        self.os = proc_status("Threads")
        self.sockets = open_sockets()

    def sample(self, sockets=False):
        self.python = max(self.python, threading.active_count())
        self.os = max(self.os, proc_status("Threads"))
        if sockets:
            self.sockets = max(self.sockets, open_sockets())


def trimmed_rss():
    """VmRSS after glibc hands freed heap back to the OS: tells memory still in use from memory the
    allocator merely kept."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        return None
    return proc_status("VmRSS")


def percentile(values, q):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def gated_request(holder, tool, approver_hex, n):
    return ApprovalRequest.for_call(
        holder, warrant_id=f"w-{n}", tool=tool, arguments={"n": n},
        required_approvers=[bytes.fromhex(approver_hex)], min_approvals=1, ttl_seconds=900,
    )


def verified(signed, request, approver_hex):
    if isinstance(signed, (list, tuple)):
        if len(signed) != 1:
            return False
        signed = signed[0]
    return bool(signed.verify(expected_request_hash=request.request_hash)) and \
        signed.approver_key == PublicKey.from_hex(approver_hex)


# -- reviewer (another process) ----------------------------------------------------


def reviewer_main(url, reviewer_key, tool, expected, deadline, out):
    """Approves every pending request of `tool` until `expected` are approved or the wall-clock
    `deadline` passes; puts {"approved_at": {request_hash_hex: time.time()}, "errors": [...]}."""
    from orvex_cloud.client import OrvexCloudClient

    local = threading.local()
    clients, lock = [], threading.Lock()
    approved_at, errors = {}, []

    def client():
        if not hasattr(local, "client"):
            local.client = OrvexCloudClient(reviewer_key, base_url=url)
            with lock:
                clients.append(local.client)
        return local.client

    def approve(item):
        try:
            client().approve_request(item["id"])
            # The approval is stored by the time its answer arrives.
            approved_at[item["request_hash"].lower()] = time.time()
        except Exception as exc:
            errors.append(f"{item['id']}: {exc!r}")

    lister = OrvexCloudClient(reviewer_key, base_url=url)
    submitted = set()
    try:
        with ThreadPoolExecutor(REVIEWER_THREADS) as pool:
            while len(approved_at) + len(errors) < expected and time.time() < deadline:
                listed = lister.list_requests(tool=tool, status="pending", limit=500)["requests"]
                fresh = [item for item in listed if item["id"] not in submitted]
                for item in fresh:
                    submitted.add(item["id"])
                    pool.submit(approve, item)
                if not fresh:
                    time.sleep(0.05)
    except Exception as exc:
        errors.append(f"listing: {exc!r}")
    finally:
        lister.close()
        for c in clients:
            c.close()
    out.put({"approved_at": approved_at, "errors": errors[:5], "error_count": len(errors)})


def start_reviewer(url, reviewer_key, tool, expected, deadline):
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    proc = ctx.Process(target=reviewer_main, args=(url, reviewer_key, tool, expected, deadline, out))
    proc.start()
    return proc, out


def finish_reviewer(proc, out, deadline):
    try:
        result = out.get(timeout=max(1.0, deadline - time.time() + 10))
    except Exception:
        result = {"approved_at": {}, "errors": ["reviewer gave no result"], "error_count": 1}
    proc.join(10)
    if proc.is_alive():
        proc.kill()
        proc.join()
    return result


# -- async phase (this process) ------------------------------------------------------


async def warm_up(cfg, handler, holder):
    """One approved run before measuring, as an agent that has already used the handler: the
    modules a run imports late and the process-wide caches are then in place, and memory
    measured after the burst shows what the burst kept, not what the first use loaded."""
    from orvex_cloud.client import AsyncOrvexCloudClient

    tool = f"scale-warm-up-{uuid.uuid4().hex[:8]}"
    run = asyncio.ensure_future(handler(gated_request(holder, tool, cfg["approver"], -1)))
    async with AsyncOrvexCloudClient(cfg["reviewer_key"], base_url=cfg["url"]) as reviewer:
        while not run.done():
            for item in (await reviewer.list_requests(tool=tool, status="pending"))["requests"]:
                await reviewer.approve_request(item["id"])
            await asyncio.sleep(0.05)
    await run


async def run_async_phase(cfg):
    from orvex_cloud import approval
    from orvex_cloud.client import AsyncOrvexCloudClient

    # Results go into arrays sized up front: objects the benchmark itself kept from each run
    # (a float, a tuple) would pin the allocator's arenas and show up as memory the runs kept.
    counts = {"create": 0, "poll": 0}
    created_at = array.array("d", [0.0]) * cfg["runs"]

    class CountingClient(AsyncOrvexCloudClient):
        # Counts the handler's HTTP calls and when each request became pending.
        async def create_request(self, **body):
            result = await super().create_request(**body)
            if counts["create"] < len(created_at):
                created_at[counts["create"]] = time.time()
            counts["create"] += 1
            return result

        async def get_request(self, request_id):
            counts["poll"] += 1
            return await super().get_request(request_id)

    approval.AsyncOrvexCloudClient = CountingClient
    n, tool = cfg["runs"], f"scale-async-{uuid.uuid4().hex[:8]}"
    holder = SigningKey.generate()
    requests = [gated_request(holder, tool, cfg["approver"], i) for i in range(n)]
    handler = approval.async_cloud_approval(
        cfg["agent_key"], base_url=cfg["url"], poll_interval=cfg["poll"], timeout=cfg["handler_timeout"]
    )
    deadline = time.time() + cfg["phase_timeout"]
    await warm_up(cfg, handler, holder)
    counts.update(create=0, poll=0)
    reviewer, out = start_reviewer(cfg["url"], cfg["reviewer_key"], tool, n, deadline)
    gc.collect()
    rss_start = proc_status("VmRSS")
    peaks = ThreadPeaks()
    stall = {"max": 0.0, "at": 0.0, "after_launch": 0.0}
    launched = {"t": None}
    stop = asyncio.Event()

    async def watchdog():
        loop, tick = asyncio.get_running_loop(), 0
        while not stop.is_set():
            before = loop.time()
            await asyncio.sleep(0.010)
            over = loop.time() - before - 0.010
            if over > stall["max"]:
                stall["max"], stall["at"] = over, time.time() - t0
            # A stall that began after every run's first step had been taken.
            if launched["t"] is not None and before > launched["t"]:
                stall["after_launch"] = max(stall["after_launch"], over)
            tick += 1
            if tick % 5 == 0:
                # Counting sockets reads every descriptor: twice a second is enough for a peak.
                peaks.sample(sockets=tick % 50 == 0)

    hashes = [r.request_hash.hex() for r in requests]
    returned_at = array.array("d", [0.0]) * n
    verified_flags = bytearray(n)
    failures = {}

    async def one(i, request):
        try:
            signed = await handler(request)
            ok = verified(signed, request, cfg["approver"])
        except Exception as exc:
            ok = f"{type(exc).__name__}: {exc}"
        returned_at[i] = time.time()
        if ok is True:
            verified_flags[i] = 1
        else:
            failures[i] = ok

    fds_start, objects_start = len(os.listdir("/proc/self/fd")), len(gc.get_objects())
    sockets_start = open_sockets()
    blocks_start = sys.getallocatedblocks()
    t0 = time.time()  # set again below, when the runs start
    dog = asyncio.ensure_future(watchdog())
    await asyncio.sleep(0.05)  # the watchdog's first tick before the load
    cpu0, t0 = time.process_time(), time.time()
    runs = [asyncio.ensure_future(one(i, r)) for i, r in enumerate(requests)]
    await asyncio.sleep(0)  # every run has asked for its first turn by now
    launched["t"] = asyncio.get_running_loop().time()
    done, pending = await asyncio.wait(runs, timeout=max(1.0, deadline - time.time()))
    for task in pending:
        task.cancel()
    cpu = time.process_time() - cpu0
    peaks.sample()
    stop.set()
    await dog
    del runs, done, pending, requests
    gc.collect()
    rss_end = proc_status("VmRSS")
    diag = {"fds": (fds_start, len(os.listdir("/proc/self/fd"))),
            "objects": (objects_start, len(gc.get_objects())),
            "blocks": (blocks_start, sys.getallocatedblocks()), "rss_trimmed": trimmed_rss()}
    review = await asyncio.get_running_loop().run_in_executor(
        None, finish_reviewer, reviewer, out, deadline
    )
    returned = {
        hashes[i]: (returned_at[i], True if verified_flags[i] else failures.get(i, "did not return"))
        for i in range(n)
        if verified_flags[i] or i in failures
    }
    return {
        "diag": diag, "n": n, "returned": returned, "review": review, "t0": t0, "created_at": created_at,
        "counts": counts, "cpu": cpu, "stall": stall,
        "rss_start": rss_start, "rss_peak": proc_status("VmHWM"), "rss_end": rss_end,
        "threads_py": peaks.python, "threads_os": peaks.os, "sockets": peaks.sockets,
        "sockets_start": sockets_start,
    }


# -- blocking phase (its own process) ------------------------------------------------


def run_blocking_phase(cfg):
    from orvex_cloud import approval

    m, tool = cfg["blocking"], f"scale-blocking-{uuid.uuid4().hex[:8]}"
    holder = SigningKey.generate()
    requests = [gated_request(holder, tool, cfg["approver"], i) for i in range(m)]
    handler = approval.cloud_approval(
        cfg["agent_key"], base_url=cfg["url"], poll_interval=cfg["poll"], timeout=cfg["handler_timeout"]
    )
    deadline = time.time() + cfg["phase_timeout"]
    rss_start = proc_status("VmRSS")
    peaks = ThreadPeaks()
    reviewer, out = start_reviewer(cfg["url"], cfg["reviewer_key"], tool, m, deadline)
    returned = {}

    def one(request):
        try:
            ok = verified(handler(request), request, cfg["approver"])
        except Exception as exc:
            ok = f"{type(exc).__name__}: {exc}"
        returned[request.request_hash.hex()] = (time.time(), ok)

    t0 = time.time()
    pool = ThreadPoolExecutor(m)
    futures = [pool.submit(one, r) for r in requests]
    while time.time() < deadline and not all(f.done() for f in futures):
        peaks.sample()
        time.sleep(0.05)
    peaks.sample()
    pool.shutdown(wait=False, cancel_futures=True)
    review = finish_reviewer(reviewer, out, deadline)
    return {
        "n": m, "returned": returned, "review": review, "t0": t0,
        "rss_start": rss_start, "rss_peak": proc_status("VmHWM"), "rss_end": proc_status("VmRSS"),
        "threads_py": peaks.python, "threads_os": peaks.os,
    }


# -- report ---------------------------------------------------------------------------


def latencies(result):
    approved_at = result["review"]["approved_at"]
    return [ret - approved_at[h] for h, (ret, ok) in result["returned"].items()
            if ok is True and h in approved_at]


def verified_count(result):
    return sum(1 for _, ok in result["returned"].values() if ok is True)


def first_failure(result):
    return next((ok for _, ok in result["returned"].values() if ok is not True), None)


def report(cfg, a, b):
    rows = []

    def row(name, value, target="", met=None):
        mark = "" if met is None else ("yes" if met else "NO")
        rows.append((name, value, target, mark))

    poll = cfg["poll"]
    if a is not None:
        n = a["n"]
        lat = latencies(a)
        all_pending = (max(a["created_at"]) - a["t0"]) if a["counts"]["create"] == n else None
        http = a["counts"]["create"] + a["counts"]["poll"]
        row(f"ASYNC: {n} concurrent runs, poll {poll:g} s", "", "", None)
        row("  verified approvals", f"{verified_count(a)}/{n}", f"{n}/{n}", verified_count(a) == n)
        row("  all pending after first call",
            "-" if all_pending is None else f"{all_pending:.2f} s", "<= 5 s",
            all_pending is not None and all_pending <= 5.0)
        stall = a["stall"]
        row("  longest event-loop stall", f"{stall['max'] * 1000:.0f} ms at +{stall['at']:.2f} s",
            "<= 100 ms", stall["max"] <= 0.100)
        row("    (longest after all runs started)", f"{stall['after_launch'] * 1000:.0f} ms",
            "diagnostic", None)
        row("  peak RSS (VmHWM)", f"{a['rss_peak'] / MB:.1f} MB", "< 150 MB", a["rss_peak"] < 150 * MB)
        row("  RSS before -> after runs", f"{a['rss_start'] / MB:.1f} -> {a['rss_end'] / MB:.1f} MB",
            "after <= before + 10 MB", a["rss_end"] <= a["rss_start"] + 10 * MB)
        d = a["diag"]
        row("    (RSS after malloc_trim)", "-" if d["rss_trimmed"] is None else
            f"{d['rss_trimmed'] / MB:.1f} MB", "diagnostic", None)
        row("    (open fds / GC objects / Python blocks)",
            f"{d['fds'][0]}->{d['fds'][1]} / {d['objects'][0]}->{d['objects'][1]} / "
            f"{d['blocks'][0]}->{d['blocks'][1]}", "diagnostic", None)
        row("  peak threads (Python / OS)", f"{a['threads_py']} / {a['threads_os']}",
            f"well under {n}", a["threads_os"] < n // 10)
        # Less the sockets open before the runs (the reviewer's warm-up client, the harness).
        row("  open sockets at the peak (runs' own)", f"{a['sockets']} ({a['sockets'] - a['sockets_start']})",
            f"<= pool cap ({cfg['pool_cap']})", a["sockets"] - a["sockets_start"] <= cfg["pool_cap"])
        row("  approval-to-return median", f"{statistics.median(lat):.2f} s" if lat else "-", "", None)
        p95 = percentile(lat, 0.95)
        row("  approval-to-return p95", f"{p95:.2f} s" if lat else "-", f"<= {poll + 1:g} s",
            bool(lat) and p95 <= poll + 1)
        row("  client CPU per HTTP call", f"{a['cpu'] / max(1, http) * 1e6:.0f} us",
            f"{a['cpu']:.1f} s / {http} (creates+polls)", None)
    if b is not None:
        m = b["n"]
        lat = latencies(b)
        row(f"BLOCKING: {m} concurrent runs in threads", "", "", None)
        row("  verified approvals", f"{verified_count(b)}/{m}", f"{m}/{m}", verified_count(b) == m)
        row("  peak RSS (VmHWM, own process)", f"{b['rss_peak'] / MB:.1f} MB", "< 100 MB",
            b["rss_peak"] < 100 * MB)
        row("  RSS before -> after runs", f"{b['rss_start'] / MB:.1f} -> {b['rss_end'] / MB:.1f} MB",
            "", None)
        row("  peak threads (Python / OS)", f"{b['threads_py']} / {b['threads_os']}", "", None)
        row("  approval-to-return median / p95",
            f"{statistics.median(lat):.2f} / {percentile(lat, 0.95):.2f} s" if lat else "-", "", None)
    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  {'observed':<30}  {'target':<28}  met")
    for name, value, target, mark in rows:
        print(f"{name:<{width}}  {value:<30}  {target:<28}  {mark}")
    for label, res in (("async", a), ("blocking", b)):
        if res is not None:
            failure = first_failure(res)
            if failure:
                print(f"{label}: first failed run: {failure}")
            if res["review"]["error_count"]:
                print(f"{label}: reviewer errors ({res['review']['error_count']}): {res['review']['errors']}")


# -- main ------------------------------------------------------------------------------


def child_blocking(cfg, timeout):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT), env.get("PYTHONPATH", "")) if p)
    proc = subprocess.run(
        [sys.executable, str(pathlib.Path(__file__).resolve()), "--phase", "blocking-child"],
        input=json.dumps(cfg), capture_output=True, text=True, timeout=timeout, env=env,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"blocking phase failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000, help="concurrent asynchronous handler runs")
    parser.add_argument("--blocking", type=int, default=200, help="concurrent blocking handler runs")
    parser.add_argument("--poll", type=float, default=0.5, help="handler poll interval, seconds")
    parser.add_argument("--timeout", type=float, default=300.0, help="global limit, seconds")
    parser.add_argument("--phase", choices=["all", "async", "blocking", "blocking-child"], default="all")
    args = parser.parse_args()

    if args.phase == "blocking-child":
        cfg = json.loads(sys.stdin.read())
        print(json.dumps(run_blocking_phase(cfg)))
        return

    from local_control_plane.harness import temporary
    from orvex_cloud import _transport

    started = time.time()
    phase_timeout = max(10.0, (args.timeout - 20) / 2)
    cp = temporary().start()
    try:
        agent = cp.create_api_key("scale")
        reviewer = cp.create_reviewer("scale-reviewer", tenant="scale")
        cfg = {
            "url": cp.url, "agent_key": agent["api_key"], "reviewer_key": reviewer["api_key"],
            "approver": reviewer["approver"]["public_key"], "runs": args.runs, "blocking": args.blocking,
            "poll": args.poll, "phase_timeout": phase_timeout, "handler_timeout": phase_timeout,
            "pool_cap": getattr(_transport, "POOL_CAP", None) or args.runs,
        }
        a = b = None
        if args.phase in ("all", "async"):
            a = asyncio.run(run_async_phase(cfg))
        if args.phase in ("all", "blocking"):
            left = args.timeout - (time.time() - started)
            b = child_blocking(cfg, timeout=max(10.0, left))
    finally:
        cp.stop()
    report(cfg, a, b)
    print(f"(control plane log: {cp.log_path}; total {time.time() - started:.0f} s)")


if __name__ == "__main__":
    main()
