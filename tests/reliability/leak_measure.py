"""Heap growth over repeated calls, seen three ways: the host allocator's live blocks, the
objects the cycle collector tracks, and the bytes tracemalloc traces (which also covers large
objects the allocator hands to malloc). A call that leaks grows all rounds alike; one-off
growth (caches filling, interned names) shows in some rounds only, so the least growth over
the rounds is what counts."""

import dataclasses
import gc
import sys
import tracemalloc

# A leak of one object per call shows as about one block and one tracked object (or tens of
# bytes) per call in every round; noise stays far below these.
MAX_BLOCKS_PER_CALL = 0.2
MAX_OBJECTS_PER_CALL = 0.2
MAX_BYTES_PER_CALL = 16.0


@dataclasses.dataclass
class Growth:
    calls: int
    blocks: list
    objects: list
    traced: list

    def leaking(self):
        return (min(self.blocks) > MAX_BLOCKS_PER_CALL * self.calls
                or min(self.objects) > MAX_OBJECTS_PER_CALL * self.calls
                or min(self.traced) > MAX_BYTES_PER_CALL * self.calls)

    def describe(self):
        return (f"per round of {self.calls} calls: blocks {self.blocks}, gc objects {self.objects}, "
                f"traced bytes {self.traced}")


def _snapshot():
    gc.collect()
    return sys.getallocatedblocks(), len(gc.get_objects()), tracemalloc.get_traced_memory()[0]


def measure(call, calls=100, rounds=4, warmup=30):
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
