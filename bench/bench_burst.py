"""How long a burst of asynchronous approval runs holds its event loop, native against the same
handler in plain Python (bench/baseline/approval_py.py), measured in the same run.

1,000 runs are started in one loop iteration. Each takes its first step (building the request
body, making the client, starting the create call) in the next iteration, so that iteration
stalls the loop for the sum of the steps. A ticker on the same loop records the longest gap it
sees; the create calls stay pending, so only the first steps are counted. Here the client is
an in-process stand-in, so a first step is cheap; with the real client (bench/scale.py) a first
step also makes the HTTP request up to its socket, about 200 us, and a 1,000-run burst held the
loop 190-340 ms until the native handler took its first steps in turns (coro::Turn): 27-32 ms."""

import asyncio
import time

from baseline import approval_py

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import approval
from orvex_cloud.client import AsyncOrvexCloudClient

RUNS = 1000
STALL_LIMIT = 0.100


class HeldClient:
    """Makes the real client (the cost of a run's first step); its create call stays pending."""

    created = 0

    def __init__(self, api_key, base_url=None):
        self.real = AsyncOrvexCloudClient(api_key, base_url="http://127.0.0.1:9")

    async def create_request(self, **body):
        HeldClient.created += 1
        await asyncio.get_running_loop().create_future()

    async def close(self):
        await self.real.close()


async def burst(handler, requests):
    """The longest loop gap while the burst's first steps run, and the time until the last one."""
    gaps, done = [], False
    HeldClient.created = 0

    async def ticker():
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    start = time.perf_counter()
    runs = [asyncio.ensure_future(handler(r)) for r in requests]
    while HeldClient.created < len(requests):
        await asyncio.sleep(0)
    all_started = time.perf_counter() - start
    done = True
    await tick
    for run in runs:
        run.cancel()
    await asyncio.gather(*runs, return_exceptions=True)
    return max(gaps), all_started


def main():
    holder = SigningKey.generate()
    requests = [
        ApprovalRequest.for_call(holder, warrant_id=f"w-{i}", tool="transfer", arguments={"i": i})
        for i in range(RUNS)
    ]
    for module in (approval, approval_py):
        module.AsyncOrvexCloudClient = HeldClient
    handlers = {"native": approval.async_cloud_approval("k"), "python": approval_py.async_cloud_approval("k")}
    stalls = {"native": [], "python": []}
    for _ in range(5):  # alternated, so other work on the machine weighs on both alike
        for name, handler in handlers.items():
            stalls[name].append(asyncio.run(burst(handler, requests)))
    for name, results in stalls.items():
        gaps = sorted(g for g, _ in results)
        print(
            f"{RUNS}-run burst, {name:<6}: longest loop gap {gaps[0] * 1e3:6.1f} ms best,"
            f" {gaps[len(gaps) // 2] * 1e3:6.1f} ms median; all first steps in"
            f" {min(t for _, t in results) * 1e3:6.1f} ms"
        )
    native = sorted(g for g, _ in stalls["native"])[len(stalls["native"]) // 2]
    verdict = "within" if native <= STALL_LIMIT else "PAST"
    print(f"native stall {verdict} the {STALL_LIMIT * 1e3:.0f} ms limit")


if __name__ == "__main__":
    main()
