"""Heap growth over repeated calls, seen three ways: the host allocator's live blocks, the
objects the cycle collector tracks, and the allocations tracemalloc traces (every domain, large
objects and raw memory included). A call that leaks grows all rounds alike; one-off growth
(caches filling, interned names) shows in some rounds only, so the least growth over the
rounds is what counts."""

import dataclasses
import gc
import sys
import tracemalloc

# A leak of one object per call shows as at least one block, tracked object or traced
# allocation per call in every round. Noise (pools and caches of the interpreter and the
# standard library settling) stays below a third of that by the later rounds.
MAX_BLOCKS_PER_CALL = 0.5
MAX_OBJECTS_PER_CALL = 0.5
MAX_TRACED_PER_CALL = 0.5


@dataclasses.dataclass
class Growth:
    calls: int
    blocks: list
    objects: list
    traced: list

    def leaking(self):
        return (min(self.blocks) > MAX_BLOCKS_PER_CALL * self.calls
                or min(self.objects) > MAX_OBJECTS_PER_CALL * self.calls
                or min(self.traced) > MAX_TRACED_PER_CALL * self.calls)

    def describe(self):
        return (f"per round of {self.calls} calls: blocks {self.blocks}, gc objects {self.objects}, "
                f"traced allocations {self.traced}")


def _snapshot():
    gc.collect()
    return sys.getallocatedblocks(), len(gc.get_objects()), len(tracemalloc.take_snapshot().traces)


def measure(call, calls=200, rounds=5, warmup=100):
    """Run `call` warmup times, then `rounds` rounds of `calls` calls, and report the growth of
    each round."""
    tracemalloc.start()
    try:
        for _ in range(warmup):
            call()
        growth = Growth(calls, [], [], [])
        before = _snapshot()
        for _ in range(rounds):
            for _ in range(calls):
                call()
            after = _snapshot()
            growth.blocks.append(after[0] - before[0])
            growth.objects.append(after[1] - before[1])
            growth.traced.append(after[2] - before[2])
            before = after
        return growth
    finally:
        tracemalloc.stop()
