"""What the tests of the Python package share: the server under test and a session's trace read back."""

import os

import numpy
import pytest

import hx5host


@pytest.fixture
def server():
    """The server program of the build under test."""
    return os.environ["HX5_TEST_SERVER"]


@pytest.fixture
def session(server, tmp_path):
    """A running session whose requests are traced to tmp_path / "trace.hx5"; closed after the test."""
    with hx5host.Session(server=server, stderr_path=tmp_path / "server.log") as s:
        s.trace(tmp_path / "trace.hx5")
        yield s


def traced(path):
    """The requests of a trace as (line split into words, reply words) pairs, comments left out."""
    out = []
    for line in open(path).read().splitlines():
        if line.startswith("#>") or line.startswith("#!"):
            if out:
                out[-1][1].extend(line[2:].split())
        elif line and not line.startswith("#"):
            out.append((line.split(), []))
    return out


def points(words):
    """The x,y pairs of a record's words as two float32 arrays."""
    xy = numpy.array([w.split(",") for w in words], dtype=numpy.float32).reshape(-1, 2)
    return xy[:, 0], xy[:, 1]
