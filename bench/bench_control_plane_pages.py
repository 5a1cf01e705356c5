"""The reviewer pages under an arguments bomb: `a = [a, a]` k times with shared references
(~120-150 bytes of CBOR naming 2^k values), at k=18 and k=24, against an ordinary request.

Measures, on a local control plane process: the request page and the list page (median and
worst of N loads), the server's resident memory before and after the loads (and its peak), and
`/v1/health` latency while idle and while another client loads the bomb pages without pause.
The baseline in the same run is the ordinary request's page; the old way of showing arguments
(a general CBOR decoder, then JSON of the expanded value) is timed in this process at k=18 for
reference (`--no-old` leaves it out).

    .venv/bin/python bench/bench_control_plane_pages.py [--loads 20] [--no-old]
"""

import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "stand_ins"), str(ROOT)]

import cbor2  # noqa: E402
import httpx  # noqa: E402

from local_control_plane.harness import LocalControlPlane, sharing_bomb  # noqa: E402
from local_control_plane.page_reviewer import ReviewerPage  # noqa: E402


def rss_mib(pid, field="VmRSS"):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} for {pid}")




def timed(fn, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        response = fn()
        times.append(time.perf_counter() - start)
        assert response.status_code == 200, response.status_code
    return statistics.median(times) * 1e3, max(times) * 1e3


def health_latency(url, n=50):
    times = []
    with httpx.Client(base_url=url) as http:
        for _ in range(n):
            start = time.perf_counter()
            http.get("/v1/health").raise_for_status()
            times.append(time.perf_counter() - start)
            time.sleep(0.01)
    return statistics.median(times) * 1e3, max(times) * 1e3


def old_way(args_cbor):
    """What the pages did before: decode with a general decoder, expand to JSON, then cut."""

    def jsonable(value):
        if isinstance(value, (bytes, bytearray)):
            return "0x" + bytes(value).hex()
        if isinstance(value, dict):
            return {str(k): jsonable(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return [jsonable(v) for v in value]
        return value

    return json.dumps(jsonable(cbor2.loads(args_cbor)), indent=2)[:20000]


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--loads", type=int, default=20)
    parser.add_argument("--no-old", action="store_true")
    args = parser.parse_args(argv if argv is not None else [])
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-pages-"))
    with LocalControlPlane(folder / "cp.sqlite3") as cp:
        pid = cp._proc.pid
        key = cp.create_api_key()["api_key"]
        login = cp.create_login("bench")
        ordinary = {"amount": 250, "to": "acct-42", "memo": "rent"}
        ids = {"ordinary": cp.post_raw_request(key, cbor2.dumps(ordinary, canonical=True), metadata=ordinary)}
        for k in (18, 24):
            ids[f"bomb k={k} ({len(sharing_bomb(k))} B)"] = cp.post_raw_request(key, sharing_bomb(k))
        with ReviewerPage(cp.url) as page:
            page.sign_in("bench", login["password"])
            for request_id in ids.values():  # warm up
                page.page(request_id)
            page._http.get("/approvals")
            idle = health_latency(cp.url)
            print(f"server RSS after start and warm-up: {rss_mib(pid):.1f} MiB")
            base = None
            for label, request_id in ids.items():
                before = rss_mib(pid)
                median, worst = timed(lambda request_id=request_id: page.page(request_id), args.loads)
                after = rss_mib(pid)
                base = median if base is None else base
                print(
                    f"request page, {label:<22} median {median:6.2f} ms  worst {worst:6.2f} ms"
                    f"  (+{median - base:5.2f} ms vs ordinary)  RSS {before:6.1f} -> {after:6.1f} MiB"
                )
            before = rss_mib(pid)
            median, worst = timed(lambda: page._http.get("/approvals"), args.loads)
            print(
                f"list page (all three)               median {median:6.2f} ms  worst {worst:6.2f} ms"
                f"  RSS {before:6.1f} -> {rss_mib(pid):6.1f} MiB"
            )

            stop = threading.Event()
            loaded = [0]

            def load_pages():
                with ReviewerPage(cp.url) as other:
                    other.sign_in("bench", login["password"])
                    bombs = [i for label, i in ids.items() if label.startswith("bomb")]
                    while not stop.is_set():
                        for request_id in bombs:
                            other.page(request_id)
                        other._http.get("/approvals")
                        loaded[0] += 3

            loader = threading.Thread(target=load_pages)
            loader.start()
            time.sleep(0.5)
            busy = health_latency(cp.url)
            stop.set()
            loader.join()
        print(f"/v1/health idle:                    median {idle[0]:6.2f} ms  worst {idle[1]:6.2f} ms")
        print(
            f"/v1/health while pages load:        median {busy[0]:6.2f} ms  worst {busy[1]:6.2f} ms"
            f"  ({loaded[0]} bomb pages loaded meanwhile)"
        )
        print(f"server RSS at the end: {rss_mib(pid):.1f} MiB, peak {rss_mib(pid, 'VmHWM'):.1f} MiB")
    if not args.no_old:
        start = time.perf_counter()
        old_way(sharing_bomb(18))
        print(f"old way at k=18, in this process: {(time.perf_counter() - start) * 1e3:.0f} ms per render")


if __name__ == "__main__":
    main(sys.argv[1:])
