"""The Python package against the real server on a private X server of 2560 by 1440 pixels: what each request
sends (read back from the session's trace, which records the requests as the library encoded them), what the
replies come back as, and the errors raised."""

import concurrent.futures
import math
import os
import subprocess
import sys

import numpy
import pytest

import hx5host
import xinput
from conftest import points, traced

# Window slot 0 as 1024 by 640 pixels of the 2560-pixel screen.
WINDOW = (0, 0.1, 0.1, 0.5, 0.35)


def test_drawing_sends_every_record_with_its_pen_and_points(session, tmp_path):
    x = numpy.linspace(0.05, 0.95, 200, dtype=numpy.float32)
    y = (0.3 + 0.2 * numpy.sin(8 * x)).astype(numpy.float32)
    assert session.cr(*WINDOW) == 0
    assert session.st(2, 3, 1, red=[1, 0.8], green=[1, 0.1], blue=[1, 0.2]) == 0
    assert session.er(0) == 0
    assert session.dr([hx5host.Polyline(3, 4, 1, x, y), (1, 2, 0, [0.1, 0.9], [0.5, 0.5])]) == 0
    assert session.fi([hx5host.Polygon(1, [0.1, 0.2, 0.2], [0.1, 0.1, 0.2])]) == 0
    assert session.fl() == 0

    requests = traced(tmp_path / "trace.hx5")
    assert [words[0] for words, _ in requests] == ["cr", "st", "er", "dr", "fi", "fl"]
    assert all(reply == ["result", "0"] for _, reply in requests)
    assert requests[1][0] == ["st", "2", "3", "1", "1,1,1", "0.8,0.1,0.2"]
    dr = requests[3][0]
    bar = dr.index("|")
    assert dr[1:4] == ["3", "4", "1"] and dr[bar + 1:bar + 4] == ["1", "2", "0"]
    sentx, senty = points(dr[4:bar])
    numpy.testing.assert_array_equal(sentx, x)
    numpy.testing.assert_array_equal(senty, y)
    assert requests[4][0] == ["fi", "1", "0.1,0.1", "0.2,0.1", "0.2,0.2"]


def test_a_float32_array_goes_as_it_is_and_other_arrays_are_converted_once():
    contiguous = numpy.arange(10, dtype=numpy.float32)
    assert hx5host._floats(contiguous) is contiguous
    for other in (numpy.arange(10.0), numpy.arange(20, dtype=numpy.float32)[::2], list(range(10))):
        converted = hx5host._floats(other)
        assert converted.dtype == numpy.float32 and converted.flags.c_contiguous
        assert not numpy.shares_memory(converted, contiguous)


@pytest.mark.parametrize("make", [
    pytest.param(lambda v: v.astype(numpy.float64), id="float64"),
    pytest.param(lambda v: (v * 100).astype(numpy.int32), id="int32"),
    pytest.param(lambda v: (v * 100).astype(numpy.int16), id="int16"),
    pytest.param(lambda v: [float(e) for e in v], id="list"),
    pytest.param(lambda v: numpy.repeat(v, 2)[::2], id="strided"),
    pytest.param(lambda v: v.astype(numpy.float32).reshape(2, 2), id="two-dimensional"),
    pytest.param(lambda v: v.astype(">f4"), id="big-endian float32"),
])
def test_arrays_of_other_types_send_the_same_numbers(session, tmp_path, make):
    values = numpy.array([0.25, 0.5, 0.75, 1.0])
    assert session.cr(*WINDOW) == 0
    assert session.dr([(1, 1, 0, make(values), make(values[::-1]))]) == 0
    words = traced(tmp_path / "trace.hx5")[-1][0]
    x, y = points(words[4:])
    scale = 100 if "int" in str(numpy.asarray(make(values)).dtype) else 1
    numpy.testing.assert_array_equal(x, numpy.float32(values * scale))
    numpy.testing.assert_array_equal(y, numpy.float32(values[::-1] * scale))


def test_a_raster_image_sends_its_rows_in_order(session, tmp_path):
    # Three rows of two columns, given in float64 and transposed, so that the package must convert and reorder.
    grid = numpy.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]])
    ramp = numpy.array([[0, 0, 0, 1], [5, 1, 0, 0]])
    assert session.cr(*WINDOW) == 0
    assert session.raster(0, grid.T.copy().T, (0.1, 0.1, 0.4, 0.5), [0.15, 0.15, 0.35, 0.45], ramp) == 0
    requests = traced(tmp_path / "trace.hx5")
    rh, rd = requests[-2], requests[-1]
    assert rh[0] == ["rh", "0", "2", "3", "0.1", "0.1", "0.4", "0.5", "0.15", "0.15", "0.35", "0.45",
                     "0,0,0,1", "5,1,0,0"]
    assert rh[1] == ["result", "0"] and rd[1] == ["result", "0"]
    assert rd[0][:2] == ["rd", "0"] and rd[0][3:] == ["0", "6"]
    values = open(tmp_path / "trace.hx5.values").read().split()
    assert values == ["0", "1", "2", "3", "4", "5"]


def test_a_raster_larger_than_the_buffer_goes_in_chunks(server, tmp_path):
    grid = numpy.arange(40 * 30, dtype=numpy.float32).reshape(30, 40)
    with hx5host.Session(server=server, size=1024) as s:
        s.trace(tmp_path / "big.hx5")
        assert s.cr(*WINDOW) == 0
        assert s.raster(0, grid, (0, 0, 1, 0.6), (0, 0, 1, 0.6), [[0, 0, 0, 0], [1199, 1, 1, 1]]) == 0
    chunks = [words for words, _ in traced(tmp_path / "big.hx5") if words[0] == "rd"]
    assert len(chunks) > 1
    sent = numpy.array(open(tmp_path / "big.hx5.values").read().split(), dtype=numpy.float32)
    numpy.testing.assert_array_equal(sent, grid.ravel())


def test_an_image_sent_as_a_header_and_chunks_of_its_own(session, tmp_path):
    grid = numpy.arange(12, dtype=numpy.float32).reshape(3, 4)
    ramp = [[0, 0, 0, 0], [11, 1, 1, 1]]
    assert session.cr(*WINDOW) == 0
    assert session.rd(0, grid[0]) == 1, "a chunk without a header pending"
    assert session.rh(0, 4, 3, (0.1, 0.1, 0.4, 0.4), (0.1, 0.1, 0.4, 0.4), ramp) == 0
    assert session.rd(0, grid[:2]) == 0
    assert session.rd(0, grid[2].astype(numpy.float64)) == 0
    requests = traced(tmp_path / "trace.hx5")
    rh, first, last = requests[-3], requests[-2], requests[-1]
    assert rh[0] == ["rh", "0", "4", "3", "0.1", "0.1", "0.4", "0.4", "0.1", "0.1", "0.4", "0.4", "0,0,0,0",
                     "11,1,1,1"]
    assert first[0][:2] == ["rd", "0"] and first[0][4:] == ["8"] and last[0][4:] == ["4"]
    values = open(tmp_path / "trace.hx5.values").read().split()
    assert values[-12:] == [str(v) for v in range(12)]
    with pytest.raises(ValueError, match="rh: plot of 3"):
        session.rh(0, 4, 3, (0.1, 0.1, 0.4), (0.1, 0.1, 0.4, 0.4), ramp)


def test_the_queries_answer_as_python_values(session):
    display = session.gd()
    assert display == (0, 2560.0, pytest.approx(1440 / 2560))
    assert isinstance(display, hx5host.Display) and display.width == 2560.0
    assert session.cr(*WINDOW) == 0
    assert session.gr(0) == (0, pytest.approx(640 / 1024))
    assert session.gr(7) == (-1, None)
    closed = session.gr(3)
    assert closed.result == 0 and math.isnan(closed.aspect)
    usage = session.ru()
    assert usage.result == 0 and usage.cpu > 0 and usage.dt >= 0 and usage.dtsys >= 0
    assert session.de(0) == 0 and session.de(0) == -1


def test_a_request_on_a_stopped_session_raises_the_librarys_error(server, tmp_path):
    s = hx5host.Session(server=server).start()
    assert s.cr(*WINDOW) == 0
    shared = "/dev/shm" + s.name
    assert os.path.exists(shared)
    s.stop()
    assert not os.path.exists(shared)
    with pytest.raises(hx5host.Error) as caught:
        s.fl()
    assert caught.value.status == hx5host.ESTATE
    assert str(caught.value) == caught.value.message and "'fl'" in caught.value.message
    s.close()
    s.close()


def test_a_session_ends_its_server_when_its_block_ends(server):
    with hx5host.Session(server=server) as s:
        shared = "/dev/shm" + s.name
        assert os.path.exists(shared)
    assert not os.path.exists(shared)
    with pytest.raises(hx5host.Error) as caught:
        s.gd()
    assert caught.value.status == hx5host.ESTATE


def test_a_server_that_cannot_be_started_raises_with_its_path(tmp_path):
    missing = tmp_path / "no-such-server"
    with pytest.raises(hx5host.Error) as caught:
        hx5host.Session(server=missing).start()
    assert caught.value.status == hx5host.ESPAWN
    assert str(missing) in caught.value.message


def test_a_cursor_request_nobody_answers_times_out_and_leaves_the_session_out_of_step(server):
    with hx5host.Session(server=server, cursor_timeout=300) as s:
        assert s.cr(*WINDOW) == 0
        with pytest.raises(hx5host.Error) as caught:
            s.cc(hx5host.CURSOR_RUBBERBAND, 0.2, 0.2)
        assert caught.value.status == hx5host.ETIMEOUT
        with pytest.raises(hx5host.Error) as caught:
            s.ct()
        assert caught.value.status == hx5host.ESTATE


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda s: s.dr([(1, 1, 0, [0.1, 0.2, 0.3], [0.1, 0.2])]), "3 x values and 2 y values", id="dr"),
    pytest.param(lambda s: s.fi([(1, [0.1, 0.2, 0.3], [0.1])]), "3 x values and 1 y values", id="fi"),
    pytest.param(lambda s: s.st(1, 1, 0, [1, 0], [1], [1, 0]), "planes of 2, 1 and 2", id="st"),
    pytest.param(lambda s: s.raster(0, [1, 2, 3], (0, 0, 1, 1), (0, 0, 1, 1), []), "1 dimensions", id="raster"),
])
def test_arrays_that_do_not_fit_together_are_refused_before_anything_is_sent(session, tmp_path, call, message):
    with pytest.raises(ValueError, match=message):
        call(session)
    assert traced(tmp_path / "trace.hx5") == []


def test_a_request_the_library_cannot_encode_raises_its_argument_error(session):
    with pytest.raises(hx5host.Error) as caught:
        session.dr([(1, 1, 0, numpy.zeros(40000), numpy.zeros(40000))])
    assert caught.value.status == hx5host.EARGUMENT
    assert "'dr'" in caught.value.message


def test_the_cursor_answers_come_back_as_python_values(server):
    # The window's content on the screen: 1024 by 640 pixels, its upper left at (256, 544); the pointer rests
    # at plot position (0.5, 0.25). The cursor time-out ends a test that fails to answer.
    left, top, width, height = 256, 544, 1024, 640
    px, py = left + 512, top + height - 256
    screen = xinput.Screen()
    try:
        with hx5host.Session(server=server, cursor_timeout=20000) as session:
            assert session.cr(*WINDOW) == 0 and session.er(0) == 0 and session.fl() == 0
            screen.move(px, py)

            def crosshair():
                return screen.dark(left + 5, py) and screen.dark(left + width - 5, py) and screen.dark(px, top + 5)

            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                pending = pool.submit(session.cc, 0, 0.0, 0.0)
                assert xinput.waitfor(crosshair), pending.done() and pending.result()
                screen.type("a")
                key = pending.result(timeout=10)
                assert key == hx5host.Key(0, 0.5, 0.25, "a")
                assert xinput.waitfor(lambda: not crosshair())

                pending = pool.submit(session.ct, hx5host.CURSOR_RUBBERBAND, 0.1, 0.1)
                assert xinput.waitfor(crosshair), pending.done() and pending.result()
                screen.type("o", "k", "Return")
                text = pending.result(timeout=10)
                assert text == hx5host.Text(0, 0.5, 0.25, "ok")
    finally:
        screen.close()


def test_the_installed_package_loads_the_library_by_its_soname(server, tmp_path):
    # The package alone, as its install component lays it out, with the library found only by the loader.
    build = os.environ["HX5_TEST_BUILD"]
    subprocess.run(["cmake", "--install", build, "--prefix", tmp_path, "--component", "lib"], check=True,
                   capture_output=True)
    package = tmp_path / os.environ["HX5_TEST_PYTHON_DIR"]
    assert sorted(os.listdir(package / "hx5host")) == ["__init__.py", "_library.py"]
    script = ("import sys, hx5host\n"
              "with hx5host.Session(server=sys.argv[1]) as s:\n"
              "    print(hx5host.__file__, hx5host._lib._name, s.gd().width)\n")
    env = dict(os.environ, PYTHONPATH=str(package), LD_LIBRARY_PATH=os.path.join(build, "lib"))
    out = subprocess.run([sys.executable, "-c", script, server], env=env, check=True, capture_output=True,
                         text=True).stdout.split()
    assert out == [str(package / "hx5host" / "__init__.py"), "libhx5host.so.0", "2560.0"]


def test_a_raw_request_written_into_the_buffer_is_answered_there(session):
    # gd by hand: the two letters of the request, then the reply's result word and width over them.
    buffer = session.buffer()
    assert buffer.dtype == numpy.uint8 and buffer.size == session.size == 65536
    buffer[:8] = numpy.frombuffer(b"gd\0\0\0\0\0\0", dtype=numpy.uint8)
    session.exchange()
    assert buffer[:4].view("<i4")[0] == 0
    assert buffer[4:8].view("<f4")[0] == session.gd().width == 2560.0


def test_the_constants_are_the_c_headers():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "src", "hx5host", "include", "hx5host.h")
    defined = {}
    for line in open(header):
        words = line.split()
        if len(words) >= 3 and words[0] == "#define" and words[1].startswith("HX5HOST_"):
            defined[words[1][len("HX5HOST_"):]] = int(words[2], 0)
    assert len(defined) >= 9
    assert {name: getattr(hx5host, name, None) for name in defined} == defined
