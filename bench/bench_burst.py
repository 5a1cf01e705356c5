"""Whether a burst of asynchronous approval runs needs `coro::Turn` to keep its event loop free.

Without the turns, every run started in one loop iteration takes its first step (building the
request body, making the client, starting the create call) in that iteration: the loop stalls for
the sum of those steps. With them, the steps are spread over iterations, so the time from the
burst's start to the last run's create call is that same sum (plus the loop's own turns, which
count against the turns' favour), and the longest gap a ticker sees is what remains of a stall.
The rule kept in coro.hpp: the turns stay while the stall without them would pass 100 ms."""

import asyncio
import time

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import approval
from orvex_cloud.client import AsyncOrvexCloudClient

RUNS = 1000
STALL_LIMIT = 0.100


class HeldClient:
    """Makes the real client (the cost of a run's first step); its create call stays pending."""

    created = 0
    last_created_at = 0.0

    def __init__(self, api_key, base_url=None):
        self.real = AsyncOrvexCloudClient(api_key, base_url="http://127.0.0.1:9")

    async def create_request(self, **body):
        HeldClient.created += 1
        HeldClient.last_created_at = time.perf_counter()
        await asyncio.get_running_loop().create_future()

    async def close(self):
        await self.real.close()


async def burst(handler, requests):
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
    done = True
    await tick
    for run in runs:
        run.cancel()
    await asyncio.gather(*runs, return_exceptions=True)
    return HeldClient.last_created_at - start, max(gaps)


def main():
    holder = SigningKey.generate()
    requests = [
        ApprovalRequest.for_call(holder, warrant_id=f"w-{i}", tool="transfer", arguments={"i": i})
        for i in range(RUNS)
    ]
    approval.AsyncOrvexCloudClient = HeldClient
    handler = approval.async_cloud_approval("k")
    results = [asyncio.run(burst(handler, requests)) for _ in range(3)]
    work, gap = min(r[0] for r in results), min(r[1] for r in results)
    print(f"{RUNS} first steps, all together (the stall without turns) {work * 1e3:8.1f} ms")
    print(f"longest loop gap during the burst (with turns)          {gap * 1e3:8.1f} ms")
    verdict = "needed" if work > STALL_LIMIT else "not needed"
    print(f"coro::Turn: {verdict} (against the {STALL_LIMIT * 1e3:.0f} ms limit)")


if __name__ == "__main__":
    main()
