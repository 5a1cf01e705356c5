"""Client CPU per poll on a kept connection: `AsyncOrvexCloudClient.get_request` (the package's
own transport) and the blocking `OrvexCloudClient.get_request`, against the same asynchronous
client over httpx's default transport (pure Python: the baseline), measured in the same run.

The server runs in a child process and answers every request with a canned request record, so
the CPU time counted (`time.process_time` of this process) is the client's alone.

    .venv/bin/python bench/bench_client.py [--polls 3000]
"""

import argparse
import asyncio
import json
import multiprocessing
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "stand_ins"), str(ROOT)]

import httpx  # noqa: E402

from orvex_cloud.client import AsyncOrvexCloudClient, OrvexCloudClient  # noqa: E402

API_KEY = "ok_" + "Zq3v9XbT2mNc7Lp4" * 2
RECORD = {
    "id": "req_8f2k3",
    "status": "pending",
    "warrant_id": "w-1",
    "tool": "transfer",
    "request_hash": "ab" * 32,
    "holder_key": "cd" * 32,
    "metadata": {},
    "threshold": 1,
    "approver_keys": ["ef" * 32],
    "ttl_seconds": 900,
    "created_at": "2026-12-11T05:35:29Z",
    "expires_at": "2026-12-11T05:50:29Z",
    "decided_at": None,
    "responses": [],
}


def _serve(ready):
    body = json.dumps(RECORD).encode()
    answer = (
        b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n"
        b"date: Fri, 11 Dec 2026 05:35:29 GMT\r\nserver: bench\r\n\r\n%s" % (len(body), body)
    )

    async def handle(reader, writer):
        try:
            while True:
                await reader.readuntil(b"\r\n\r\n")
                writer.write(answer)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        ready.put(server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def _cpu_per_call(call, polls):
    call()  # connect and warm up outside the measurement
    best = float("inf")
    for _ in range(5):
        start = time.process_time()
        for _ in range(polls):
            call()
        best = min(best, (time.process_time() - start) / polls)
    return best


def _async_cpu(url, polls, transport=None):
    async def measure():
        async with AsyncOrvexCloudClient(API_KEY, base_url=url, transport=transport) as client:
            await client.get_request("req_8f2k3")
            best = float("inf")
            for _ in range(5):
                start = time.process_time()
                for _ in range(polls):
                    await client.get_request("req_8f2k3")
                best = min(best, (time.process_time() - start) / polls)
            return best

    return asyncio.run(measure())


def main(polls=2000):
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Queue()
    server = ctx.Process(target=_serve, args=(ready,), daemon=True)
    server.start()
    try:
        url = f"http://127.0.0.1:{ready.get(timeout=30)}"
        own = _async_cpu(url, polls)
        baseline = _async_cpu(url, polls, transport=httpx.AsyncHTTPTransport())
        with OrvexCloudClient(API_KEY, base_url=url) as blocking:
            sync = _cpu_per_call(lambda: blocking.get_request("req_8f2k3"), polls)
    finally:
        server.kill()
        server.join()
    print(
        f"{'async get_request, own transport':<48} native {own * 1e6:9.2f} us   "
        f"python {baseline * 1e6:9.2f} us   speed-up x{baseline / own:5.2f}"
    )
    print(f"{'blocking get_request (CPU per poll)':<48} {sync * 1e6:9.2f} us")
    return baseline / own


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--polls", type=int, default=2000)
    main(parser.parse_args().polls)
