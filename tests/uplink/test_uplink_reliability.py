"""RemoteTraceSink under faults a user's agent meets: exit with busy threads, events that cannot
be encoded, the listener's answers (Retry-After, 413, 400/422, 401/403), bad configuration, fork,
and secrets in the endpoint."""

from __future__ import annotations

import asyncio
import base64
import email.utils
import logging
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time as real_time
import warnings
from pathlib import Path

import pytest

from orvane_devtools._orvane_compat import RuntimeEvent
from orvane_devtools.observation.backends import Uplink
from orvane_devtools.observation.backends.Uplink import (
    ObservationBridgeEventSetAsideWarning,
    ObservationBridgeUnavailableWarning,
    RemoteTraceSink,
)

SRC = str(Path(Uplink.__file__).resolve().parents[3])


def ev(i: int | str = 0, event_type="agent_task.progress", **kw) -> RuntimeEvent:
    return RuntimeEvent(event_id=f"e-{i}", event_type=event_type, **kw)


def sink_for(url, **kw) -> RemoteTraceSink:
    kw.setdefault("api_key", None)
    kw.setdefault("timeout", 2.0)
    sink = RemoteTraceSink(endpoint=url, **kw)
    sink._ensure_background_flush = lambda: True  # uploads only when a test asks
    sink._needs_local_probe = False
    return sink


def caught(fn, category=Warning):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        fn()
    return [w for w in seen if issubclass(w.category, category)]


class FakeTime:
    """The module's ``time``: monotonic and wall clocks moved by hand."""

    def __init__(self) -> None:
        self.now = 1000.0

    def monotonic(self) -> float:
        return self.now

    def time(self) -> float:
        return 1_700_000_000.0 + self.now

    def sleep(self, seconds: float) -> None:
        real_time.sleep(min(seconds, 0.01))


@pytest.fixture
def fake_time(monkeypatch):
    clock = FakeTime()
    monkeypatch.setattr(Uplink, "time", clock)
    return clock


def run_script(body: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body), *args], capture_output=True,
                          text=True, timeout=timeout, env=env)


# --- exit -------------------------------------------------------------------------------------

BUSY_EXIT = """
    import sys, threading, time, warnings
    warnings.simplefilter("ignore")
    from orvane_devtools._orvane_compat import RuntimeEvent
    from orvane_devtools.observation.backends.Uplink import RemoteTraceSink

    events = [RuntimeEvent(event_type="agent_task.progress", message=f"step {i}") for i in range(1000)]

    def spin():
        x = 0
        while True:
            x += 1

    for _ in range(30):
        threading.Thread(target=spin, daemon=True).start()
    sink = RemoteTraceSink(endpoint=sys.argv[1], api_key="k", timeout=0.5)
    sink.append_events_nowait(events)
    time.sleep(0.5)
    print("queued", sink.get_stats()["enqueued_event_count"], flush=True)
"""


@pytest.fixture
def silent_listener():
    """A port on 127.0.0.1 that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(256)
    yield f"http://127.0.0.1:{server.getsockname()[1]}/observation/ingest"
    server.close()


class TestExitWithBusyThreads:
    """A process with many busy daemon threads and a full queue must end cleanly: no worker may
    touch Python objects once the interpreter finalises."""

    @pytest.mark.timeout(200)
    @pytest.mark.parametrize("where", ["down", "silent"])
    def test_exit_is_clean_with_busy_threads(self, where, down_url, silent_listener):
        url = down_url if where == "down" else silent_listener
        result = run_script(BUSY_EXIT, url, timeout=180)
        assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
        assert "queued 1000" in result.stdout
        assert "Fatal Python error" not in result.stderr
        assert "Exception ignored" not in result.stderr

    def test_worker_parked_at_exit_does_not_block_the_exit_flush(self, listener):
        # The worker waits out a long batching delay when the process ends: the exit flush sends
        # the queue and the process ends at once.
        result = run_script(f"""
            from orvane_devtools._orvane_compat import RuntimeEvent
            from orvane_devtools.observation.backends.Uplink import RemoteTraceSink
            sink = RemoteTraceSink(endpoint={listener.url()!r}, api_key=None,
                                   background_flush_interval=600, timeout=5.0)
            sink._needs_local_probe = False
            sink.append_events_nowait([RuntimeEvent(event_id=f"x-{{i}}", event_type="a") for i in range(3)])
        """, timeout=60)
        assert result.returncode == 0, result.stderr
        assert [e["event_id"] for e in listener.events()] == ["x-0", "x-1", "x-2"]


# --- events that cannot be encoded ---------------------------------------------------------------


class Unprintable:
    def __str__(self) -> str:
        raise RuntimeError("no text for you")

    __repr__ = __str__


def cyclic() -> dict:
    payload: dict = {"name": "loop"}
    payload["self"] = payload
    return payload


def very_deep() -> list:
    value: list = []
    for _ in range(100_000):
        value = [value]
    return value


BAD_PAYLOADS = {
    "cyclic": cyclic,
    "unprintable": lambda: {"obj": Unprintable()},
    "deep": very_deep,
    "not-utf8-bytes": lambda: {"raw": b"\xff\xfe\xfd"},
}


class TestUnencodableEvents:
    @pytest.mark.parametrize("kind", list(BAD_PAYLOADS))
    def test_one_bad_event_is_set_aside_and_the_rest_goes(self, listener, kind):
        sink = sink_for(listener.url(), batch_size=200)
        good_before = [ev(f"a{i}") for i in range(25)]
        good_after = [ev(f"b{i}") for i in range(25)]
        bad = ev("bad", payload=BAD_PAYLOADS[kind]())
        sink.append_events_nowait(good_before + [bad] + good_after)
        seen = caught(lambda: asyncio.run(sink.flush()))
        assert [e["event_id"] for e in listener.events()] == [e.event_id for e in good_before + good_after]
        stats = sink.get_stats()
        assert stats["unencodable_event_count"] == 1
        assert stats["pending_event_count"] == 0 and stats["upload_failure_count"] == 0
        set_aside = [w for w in seen if issubclass(w.category, ObservationBridgeEventSetAsideWarning)]
        assert len(set_aside) == 1 and "e-bad" in str(set_aside[0].message)
        assert not [w for w in seen if issubclass(w.category, ObservationBridgeUnavailableWarning)]
        # Warned once per sink: a second bad event is counted, not warned about again.
        sink.append_events_nowait([ev("bad-2", payload=BAD_PAYLOADS[kind]()), ev("c")])
        seen = caught(lambda: asyncio.run(sink.flush()), ObservationBridgeEventSetAsideWarning)
        assert seen == [] and sink.get_stats()["unencodable_event_count"] == 2
        assert listener.events()[-1]["event_id"] == "e-c"

    def test_lone_surrogates_are_sent_escaped(self, listener):
        sink = sink_for(listener.url())
        sink.append_events_nowait([ev("s", message="half \ud800 pair", payload={"k": "v\udfff"}), ev("t")])
        asyncio.run(sink.flush())
        first, second = listener.events()
        assert first["message"] == "half \ud800 pair" and first["payload"] == {"k": "v\udfff"}
        assert second["event_id"] == "e-t"
        assert b"\\ud800" in listener.posts()[0]["raw"]  # escaped: the body is valid UTF-8
        assert sink.get_stats()["unencodable_event_count"] == 0

    def test_the_worker_sets_bad_events_aside_too(self, listener):
        sink = RemoteTraceSink(endpoint=listener.url(), api_key=None, background_flush_interval=0.01)
        sink._needs_local_probe = False
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ObservationBridgeEventSetAsideWarning)
            sink.append_event_nowait(ev("bad", payload=cyclic()))
            sink.append_event_nowait(ev("good"))
            assert listener.wait_events(1)
            deadline = real_time.monotonic() + 10
            while sink.get_stats()["pending_event_count"] and real_time.monotonic() < deadline:
                real_time.sleep(0.01)
        assert [e["event_id"] for e in listener.events()] == ["e-good"]
        assert sink.get_stats()["unencodable_event_count"] == 1
        assert sink._worker_thread.is_alive() and sink._upload_failure_count == 0

    def test_exit_with_a_bad_event_queued_is_quiet(self, listener):
        result = run_script(f"""
            from orvane_devtools._orvane_compat import RuntimeEvent
            from orvane_devtools.observation.backends.Uplink import RemoteTraceSink
            payload = {{}}
            payload["self"] = payload
            sink = RemoteTraceSink(endpoint={listener.url()!r}, api_key=None, background_flush_interval=600)
            sink._needs_local_probe = False
            sink.append_events_nowait([RuntimeEvent(event_id="bad", event_type="a", payload=payload),
                                       RuntimeEvent(event_id="good", event_type="a")])
        """)
        assert result.returncode == 0, result.stderr
        assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr
        assert "ObservationBridgeEventSetAsideWarning" in result.stderr
        assert [e["event_id"] for e in listener.events()] == ["good"]

    def test_a_replaced_serializer_that_fails_sets_events_aside(self, listener):
        class Picky(RemoteTraceSink):
            def _serialize_event(self, event):
                if event.event_id == "e-no":
                    raise TypeError("cannot serialise this one")
                return super()._serialize_event(event)

        sink = Picky(endpoint=listener.url(), api_key=None)
        sink._needs_local_probe = False
        sink.append_events_nowait([ev("yes"), ev("no"), ev("also")])
        seen = caught(lambda: asyncio.run(sink.flush()), ObservationBridgeEventSetAsideWarning)
        assert [e["event_id"] for e in listener.events()] == ["e-yes", "e-also"]
        assert "TypeError: cannot serialise this one" in str(seen[0].message)


# --- answers of the listener ---------------------------------------------------------------------


class TestRetryAfter:
    @pytest.mark.parametrize(
        "status,header,expected",
        [
            (503, "7", 7.0),            # longer than the back-off: honoured
            (429, "0", 1.0),            # shorter: the back-off wins
            (503, "3600", 30.0),        # beyond the cap: the cap
            (429, "soon", 1.0),         # not a value: ignored
            (503, "2.5", 2.5),
        ],
    )
    def test_seconds(self, listener, fake_time, status, header, expected):
        listener.answer = lambda request: (status, {"Retry-After": header})
        sink = sink_for(listener.url())
        sink.append_event_nowait(ev())
        seen = caught(lambda: asyncio.run(sink.flush()), ObservationBridgeUnavailableWarning)
        assert sink._next_retry_at - fake_time.now == pytest.approx(expected)
        assert len(seen) == 1 and sink.get_stats()["pending_event_count"] == 1
        assert str(status) in sink.get_stats()["last_failure"]

    def test_http_date(self, listener, fake_time):
        when = email.utils.formatdate(fake_time.time() + 12, usegmt=True)
        listener.answer = lambda request: (503, {"Retry-After": when})
        sink = sink_for(listener.url())
        sink.append_event_nowait(ev())
        caught(lambda: asyncio.run(sink.flush()))
        assert sink._next_retry_at - fake_time.now == pytest.approx(12.0)
        # A later failure with a date in the past: the back-off alone (2 s for the second).
        listener.answer = lambda request: (503, {"Retry-After": email.utils.formatdate(0, usegmt=True)})
        caught(lambda: asyncio.run(sink.flush()))
        assert sink._next_retry_at - fake_time.now == pytest.approx(2.0)

    def test_worker_waits_for_retry_after(self, listener, fake_time):
        answers = iter([(503, {"Retry-After": "20"})])
        listener.answer = lambda request: next(answers, (200, {}))
        sink = RemoteTraceSink(endpoint=listener.url(), api_key=None, background_flush_interval=0.01)
        sink._needs_local_probe = False
        sink._local_listener_target = None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ObservationBridgeUnavailableWarning)
            sink.append_event_nowait(ev())
            assert listener.wait_for(lambda: len(listener.requests) == 1)
            real_time.sleep(0.3)
            assert len(listener.requests) == 1  # waiting for the deadline
            fake_time.now += 20
            sink._worker_event.set()
            assert listener.wait_for(lambda: len(listener.requests) == 2)


def marked(request, status):
    request["accepted"] = 200 <= status < 300
    return status, {}


class TestRefusedBatches:
    def test_413_splits_down_to_the_event_that_is_too_large(self, listener):
        def answer(request):
            events = request["body"]["events"]
            if len(events) > 2 or any(e["payload"] == {"huge": True} for e in events):
                return marked(request, 413)
            return marked(request, 200)

        listener.answer = answer
        sink = sink_for(listener.url(), batch_size=8)
        events = [ev(i, payload={"huge": True} if i == 5 else None) for i in range(8)]
        sink.append_events_nowait(events)
        seen = caught(lambda: asyncio.run(sink.flush()))
        assert [e["event_id"] for e in listener.accepted_events()] == [f"e-{i}" for i in range(8) if i != 5]
        stats = sink.get_stats()
        assert stats["refused_event_count"] == 1 and stats["pending_event_count"] == 0
        assert stats["upload_failure_count"] == 0 and stats["uploaded_event_count"] == 7
        assert [str(w.message) for w in seen if w.category is ObservationBridgeEventSetAsideWarning][0].count("e-5") == 1
        assert not [w for w in seen if w.category is ObservationBridgeUnavailableWarning]

    @pytest.mark.parametrize("status", [400, 422])
    def test_malformed_events_are_found_and_set_aside(self, listener, status):
        def answer(request):
            bad = any((e["payload"] or {}).get("bad") for e in request["body"]["events"])
            return marked(request, status if bad else 200)

        listener.answer = answer
        sink = sink_for(listener.url(), batch_size=16)
        bad = {3, 4, 11}
        events = [ev(i, payload={"bad": True} if i in bad else {"ok": i}) for i in range(16)]
        sink.append_events_nowait(events)
        caught(lambda: asyncio.run(sink.flush()))
        assert [e["event_id"] for e in listener.accepted_events()] == [f"e-{i}" for i in range(16) if i not in bad]
        stats = sink.get_stats()
        assert stats["refused_event_count"] == 3 and stats["pending_event_count"] == 0
        assert stats["upload_failure_count"] == 0

    @pytest.mark.parametrize("status", [401, 403])
    def test_auth_failures_keep_the_batch_and_back_off(self, listener, fake_time, status):
        listener.status = status
        sink = sink_for(listener.url(), api_key="wrong-key-123")
        sink.append_events_nowait([ev(1), ev(2)])
        seen = caught(lambda: asyncio.run(sink.flush()), ObservationBridgeUnavailableWarning)
        stats = sink.get_stats()
        assert len(listener.posts()) == 1 and stats["pending_event_count"] == 2
        assert stats["refused_event_count"] == 0 and sink._failure_count == 1
        assert sink._next_retry_at - fake_time.now == 1.0 and len(seen) == 1
        listener.status = 200  # the key was fixed
        asyncio.run(sink.flush())
        assert [e["event_id"] for e in listener.events()[-2:]] == ["e-1", "e-2"]


class TestConstructorChecks:
    @pytest.mark.parametrize("endpoint", [
        "http://127.0.0.1:0/ingest", "http://127.0.0.1:65536/ingest", "https://example.com:99999",
        "http://example.com:http/x", "http://[::1]:70000/x",
    ])
    def test_port_out_of_range(self, endpoint):
        with pytest.raises(ValueError, match=r"port .* 1 and 65535"):
            RemoteTraceSink(endpoint=endpoint, api_key=None)

    @pytest.mark.parametrize("endpoint", [
        "http://127.0.0.1:1/ingest", "http://127.0.0.1:65535/ingest", "http://example.com/x",
        "http://example.com:/x", "http://[::1]:8080/x",
    ])
    def test_valid_ports(self, endpoint):
        assert RemoteTraceSink(endpoint=endpoint, api_key=None).endpoint == endpoint

    @pytest.mark.parametrize("timeout", [0, -1.0, float("nan"), float("inf"), float("-inf")])
    def test_timeout_must_be_finite_and_positive(self, timeout):
        with pytest.raises(ValueError, match="timeout must be a finite number of seconds greater than 0"):
            RemoteTraceSink(endpoint="http://example.com/x", api_key=None, timeout=timeout)

    def test_port_error_does_not_show_credentials(self):
        with pytest.raises(ValueError) as info:
            RemoteTraceSink(endpoint="http://bob:hunter2@example.com:99999/x?token=abc123", api_key=None)
        assert "hunter2" not in str(info.value) and "abc123" not in str(info.value)


# --- fork ------------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
class TestForkStartsAfresh:
    def test_events_queued_before_fork_are_sent_once(self, listener):
        sink = sink_for(listener.url())  # no worker in the parent: its queue stays as it was
        sink.append_events_nowait([ev(f"p{i}") for i in range(1000)])
        read_fd, write_fd = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            pid = os.fork()
        if pid == 0:  # child
            code = 1
            try:
                os.close(read_fd)
                stats = sink.get_stats()
                fresh = (stats["pending_event_count"], stats["enqueued_event_count"], stats["upload_batch_count"]) == (0, 0, 0)
                sink.append_event_nowait(ev("child"))
                sink._run_flush_sync(force=True)
                stats = sink.get_stats()
                code = 0 if fresh and (stats["enqueued_event_count"], stats["uploaded_event_count"]) == (1, 1) else 2
            finally:
                os.write(write_fd, bytes([code]))
                os._exit(code)
        os.close(write_fd)
        _, status = os.waitpid(pid, 0)
        code = os.read(read_fd, 1)
        os.close(read_fd)
        assert code == b"\x00" and os.WEXITSTATUS(status) == 0
        assert sink.get_stats()["pending_event_count"] == 1000  # the parent's stay the parent's
        asyncio.run(sink.flush())
        ids = [e["event_id"] for e in listener.events()]
        assert sorted(ids) == sorted([f"e-p{i}" for i in range(1000)] + ["e-child"])
        assert sink.get_stats()["enqueued_event_count"] == 1000


# --- secrets in the endpoint -----------------------------------------------------------------------


class TestEndpointSecrets:
    def test_credentials_travel_as_a_header_not_in_the_url(self, listener, caplog):
        url = listener.url().replace("127.0.0.1", "us%40er:p%3Ass-word@127.0.0.1")
        sink = sink_for(url)
        sink.append_event_nowait(ev())
        with caplog.at_level(logging.INFO, logger="httpx"):
            asyncio.run(sink.flush())
        (post,) = listener.posts()
        assert post["headers"]["authorization"] == "Basic " + base64.b64encode(b"us@er:p:ss-word").decode()
        assert post["path"] == "/observation/ingest"
        logged = "\n".join(r.getMessage() for r in caplog.records if r.name.startswith("httpx"))
        assert "HTTP Request: POST http://127.0.0.1:" in logged
        assert "p%3Ass-word" not in logged and "us%40er" not in logged and "ss-word" not in logged

    def test_probe_sends_credentials_as_a_header(self, listener):
        url = listener.url().replace("127.0.0.1", "bob:pw-123456@127.0.0.1")
        sink = RemoteTraceSink(endpoint=url, api_key=None)
        assert sink._local_listener_target[0] == url.split("/observation")[0]  # as written
        assert asyncio.run(sink._probe_local_listener()) is True
        (get,) = listener.requests
        assert get["headers"]["authorization"] == "Basic " + base64.b64encode(b"bob:pw-123456").decode()

    def test_secret_query_values_are_masked_wherever_the_endpoint_is_shown(self, listener, caplog):
        listener.status = 500
        query = "?token=TOKVALUE123&x=1&API-Key=APIKEYVALUE&sig=SIGVALUE&max_tokens=77"
        sink = sink_for(listener.url() + query)
        sink.append_event_nowait(ev())
        with caplog.at_level(logging.INFO, logger="httpx"):
            seen = caught(lambda: asyncio.run(sink.flush()), ObservationBridgeUnavailableWarning)
        stats = sink.get_stats()
        shown = [stats["endpoint"], stats["last_failure"], str(seen[0].message), sink._last_failure,
                 *(r.getMessage() for r in caplog.records)]
        for text in shown:
            for secret in ("TOKVALUE123", "APIKEYVALUE", "SIGVALUE"):
                assert secret not in text, text
        assert stats["endpoint"] == listener.url() + "?token=***&x=1&API-Key=***&sig=***&max_tokens=77"
        # The listener still gets the query as configured.
        assert listener.posts()[0]["path"] == "/observation/ingest" + query
        assert "500" in stats["last_failure"]

    def test_short_key_does_not_garble_failure_texts(self):
        sink = sink_for("https://devtools.example.com/ingest", api_key="k")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ObservationBridgeUnavailableWarning)
            sink._mark_unavailable(ValueError("check the unknown type of key k"))
        assert sink._last_failure == "check the unknown type of key ***"
        assert sink._build_warning_message(ValueError("unknown: k")).count("unknown: ***") == 1

    def test_real_secrets_never_appear(self):
        sink = sink_for("https://bob:pa55w0rd-long@devtools.example.com/ingest", api_key="sk-live-abcdef")
        texts = []
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            for text in ("Bearer sk-live-abcdef rejected", "xsk-live-abcdefx", "auth bob:pa55w0rd-long",
                         "url https://devtools.example.com/ingest?token=abc&pw=pa55w0rd-long"):
                sink._has_warned_unavailable = False
                sink._mark_unavailable(RuntimeError(text))
                texts.append(sink._last_failure)
        texts += [str(w.message) for w in seen] + [repr(sink.get_stats())]
        for text in texts:
            assert "sk-live-abcdef" not in text and "pa55w0rd-long" not in text, text
        assert "token=***" in texts[3]


SECRET_NAMES = ["token", "access_token", "api_key", "apiKey", "x-api-key", "key", "sig", "signature",
                "client_secret", "password", "X-Amz-Security-Token", "X-Amz-Signature", "code", "AUTH",
                "private_key", "refreshToken", "sessionid"]
VISIBLE_NAMES = ["max_tokens", "token_count", "keyboard", "author", "keys", "monkey", "tokenizer",
                 "signed", "key_id", "page", "prompt_tokens", "country_code"]


@pytest.mark.parametrize("name", SECRET_NAMES)
def test_secret_looking_query_names_are_masked(name):
    sink = sink_for(f"https://example.com/ingest?{name}=VALUE42&n=1")
    assert sink.get_stats()["endpoint"] == f"https://example.com/ingest?{name}=***&n=1"


@pytest.mark.parametrize("name", VISIBLE_NAMES)
def test_ordinary_query_names_stay_visible(name):
    sink = sink_for(f"https://example.com/ingest?{name}=VALUE42")
    assert sink.get_stats()["endpoint"] == f"https://example.com/ingest?{name}=VALUE42"
