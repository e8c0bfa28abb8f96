"""The leak measure itself: it must flag a call that leaks and pass one that does not (cheap;
part of the normal suite)."""

import ctypes

import pytest

import leak_measure

kept = []


def leak_reference():
    text = "leaked %d" % len(kept)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(text))  # one reference nobody will release


def leak_container():
    kept.append({"n": len(kept)})


def leak_large_object():
    kept.append(bytearray(4096))


def clean():
    {"n": [1, 2, 3]}.copy()


@pytest.mark.parametrize("call", [leak_reference, leak_container, leak_large_object])
def test_flags_a_leaking_call(call):
    growth = leak_measure.measure(call, calls=50, rounds=3, warmup=5)
    kept.clear()
    assert growth.leaking(), growth.describe()


def test_passes_a_clean_call():
    growth = leak_measure.measure(clean, calls=50, rounds=3, warmup=5)
    assert not growth.leaking(), growth.describe()
