"""Pending queue of RemoteTraceSink: construction, snapshots, drop policy, counters, stats."""

from __future__ import annotations

import random

import pytest

from orvane_devtools._orvane_compat import RuntimeEvent, RuntimeRunContext
from orvane_devtools.observation.backends import Uplink
from orvane_devtools.observation.backends.Uplink import RemoteTraceSink
from orvane_devtools.observation.TraceSink import RuntimeTraceSink


def make_sink(**kw) -> RemoteTraceSink:
    kw.setdefault("endpoint", "https://devtools.example.com/observation/ingest")
    kw.setdefault("api_key", "key-123")
    sink = RemoteTraceSink(**kw)
    # Queue tests never upload: keep the worker from starting.
    sink._ensure_background_flush = lambda: True
    return sink


def ev(event_type="agent_task.progress", **kw) -> RuntimeEvent:
    return RuntimeEvent(event_type=event_type, **kw)


def ids(sink) -> list[str]:
    return [e.event_id for e in sink._pending_events]


class TestConstruction:
    def test_defaults_and_class_attributes(self):
        sink = RemoteTraceSink(endpoint="https://x.example/ingest", api_key=None)
        assert isinstance(sink, RuntimeTraceSink)
        assert RemoteTraceSink.name == "remote"
        assert (sink.app_id, sink.group_id, sink.environment, sink.timeout) == ("default", None, "local", 5.0)
        assert (sink._buffer_limit, sink._batch_size, sink._background_flush_interval) == (1200, 200, 0.25)
        assert (sink._retry_delay_seconds, sink._max_retry_delay_seconds) == (1.0, 30.0)
        assert (sink._next_retry_at, sink._failure_count, sink._has_warned_unavailable) == (0.0, 0, False)
        assert sink._worker_thread is None and not sink._worker_event.is_set()
        assert sink._local_listener_target is None and sink._needs_local_probe is False
        assert issubclass(Uplink.ObservationBridgeUnavailableWarning, RuntimeWarning)

    @pytest.mark.parametrize(
        "limit,batch,expected",
        [(0, 200, (1, 1)), (-5, 0, (1, 1)), (10, 50, (10, 10)), (100, 0, (100, 1)), (50.9, 7.2, (50, 7))],
    )
    def test_limits_are_clamped(self, limit, batch, expected):
        sink = make_sink(buffer_limit=limit, batch_size=batch)
        assert (sink._buffer_limit, sink._batch_size) == expected

    def test_empty_app_id_and_non_positive_interval(self):
        sink = make_sink(app_id="", background_flush_interval=-1)
        assert sink.app_id == "default"
        assert sink._background_flush_interval == 0.0

    @pytest.mark.parametrize(
        "kw,arg,expected",
        [
            ({"endpoint": 5}, "endpoint", "str"),
            ({"api_key": 1}, "api_key", "str"),
            ({"app_id": None}, "app_id", "str"),
            ({"group_id": 3}, "group_id", "str"),
            ({"environment": b"x"}, "environment", "str"),
            ({"buffer_limit": "10"}, "buffer_limit", "int"),
            ({"batch_size": object()}, "batch_size", "int"),
            ({"timeout": "5"}, "timeout", "float"),
        ],
    )
    def test_type_errors(self, kw, arg, expected):
        base = {"endpoint": "http://x.example", "api_key": None}
        base.update(kw)
        with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected {expected}, got "):
            RemoteTraceSink(**base)

    def test_arguments_are_keyword_only(self):
        with pytest.raises(TypeError):
            RemoteTraceSink("http://x.example", None)


class TestSnapshots:
    def test_snapshot_is_independent_at_first_level(self):
        run = RuntimeRunContext(run_id="r1", meta={"flow_name": "f"})
        event = ev("stream.delta", payload={"a": 1, "nested": {"b": 2}}, meta={"m": 1}, run=run)
        snap = RemoteTraceSink._snapshot_event(event)
        assert snap == event and type(snap) is RuntimeEvent
        event.payload["a"] = 99
        event.meta["m"] = 99
        event.run.meta["flow_name"] = "changed"
        assert snap.payload["a"] == 1 and snap.meta["m"] == 1 and snap.run.meta["flow_name"] == "f"
        assert snap.run is not event.run
        # Shallow: nested values are shared, as with model_copy(update=...).
        assert snap.payload["nested"] is event.payload["nested"]
        assert {"payload", "run", "meta"} <= snap.model_fields_set

    def test_snapshot_matches_model_copy(self):
        event = ev("x", payload=[1, 2], run=RuntimeRunContext(run_id="r"))
        snap = RemoteTraceSink._snapshot_event(event)
        ref = event.model_copy(update={"payload": event.payload, "run": event.run.model_copy(
            update={"meta": dict(event.run.meta)}), "meta": dict(event.meta)})
        assert snap.model_dump() == ref.model_dump()
        assert snap.model_fields_set == ref.model_fields_set
        assert snap.payload is event.payload  # not a mapping: kept as is
        assert RemoteTraceSink._snapshot_run_context(None) is None

    def test_queue_holds_snapshots_not_caller_objects(self):
        sink = make_sink()
        event = ev(payload={"k": 1})
        sink.append_event_nowait(event)
        event.payload["k"] = 2
        (queued,) = list(sink._pending_events)
        assert queued is not event and queued.payload == {"k": 1}


class TestClassification:
    @pytest.mark.parametrize(
        "event,terminal,preferred",
        [
            (ev("agent_task.completed"), True, False),
            (ev("tool.failed"), True, False),
            (ev("x.error"), True, False),
            (ev("agent_task.action.started"), True, False),
            (ev("agent_task.blocked"), True, False),
            (ev("stream.delta"), False, True),
            (ev("agent.streaming.chunk"), False, True),
            (ev("system.heartbeat"), False, True),
            (ev("agent_task.progress", message="HeartBeat ok"), False, True),
            (ev("agent_task.progress", meta={"coalesced": True}), False, True),
            (ev("agent_task.progress", meta={"high_frequency": True}), False, True),
            (ev("agent_task.progress", meta={"coalesced": "yes", "high_frequency": 1}), False, False),
            (ev("agent_task.completed", meta={"high_frequency": True}), True, False),
            (ev("agent_execution.stream", payload={"path": "x.result.completed.y"}), True, False),
            (ev("agent_execution.stream", payload={}, message="agent_task.blocked"), True, False),
            (ev("agent_execution.stream", payload={"value": {"status": " Failed "}}), True, False),
            (ev("agent_execution.stream", payload={"status": "error"}), True, False),
            (ev("agent_execution.stream", payload={"value": {"status": "running"}, "status": "failed"}), False, False),
            (ev("agent_execution.stream", payload=["not a mapping"]), False, False),
            # text with lone surrogates is classified, not refused
            (ev("stream.delta\udc80"), False, True),
            (ev("x.completed", message="\ud800"), True, False),
            (ev("agent_execution.stream", payload={"path": "result.completed\udfff"}), True, False),
        ],
    )
    def test_rules(self, event, terminal, preferred):
        assert RemoteTraceSink._is_terminal_or_result_event(event) is terminal
        assert RemoteTraceSink._is_preferred_drop_event(event) is preferred

    def test_a_meta_mapping_is_asked_through_its_own_get(self):
        # A dict subclass may answer get() its own way; the rules read meta.get(...) as Python does.
        class Flagged(dict):
            def get(self, key, default=None):
                return True if key == "high_frequency" else super().get(key, default)

        flagged = ev("agent_task.progress", event_id="flagged")
        flagged.meta = Flagged()
        assert RemoteTraceSink._is_preferred_drop_event(flagged) is True
        sink = make_sink(buffer_limit=2)
        sink.append_events_nowait([ev(event_id="a"), flagged, ev(event_id="c")])
        assert ids(sink) == ["a", "c"] and sink._dropped_high_frequency_event_count == 1


def reference_drop_policy(events, limit):
    """The drop rule written plainly: returns the surviving ids and the three drop counters."""
    queue, counts = [], [0, 0, 0]
    for e in events:
        if len(queue) >= limit:
            chosen = next((q for q in queue if RemoteTraceSink._is_preferred_drop_event(q)), queue[0])
            queue.remove(chosen)
            counts[0] += 1
            if RemoteTraceSink._is_preferred_drop_event(chosen):
                counts[1] += 1
            elif RemoteTraceSink._is_terminal_or_result_event(chosen):
                counts[2] += 1
        queue.append(e)
    return [q.event_id for q in queue], counts


class TestDropPolicy:
    def test_preferred_event_in_the_middle_goes_first(self):
        sink = make_sink(buffer_limit=4)
        events = [ev(), ev(), ev("stream.delta"), ev()]
        sink.append_events_nowait(events)
        newcomer = ev()
        sink.append_event_nowait(newcomer)
        assert ids(sink) == [events[0].event_id, events[1].event_id, events[3].event_id, newcomer.event_id]
        stats = sink.get_stats()
        assert (stats["dropped_event_count"], stats["dropped_high_frequency_event_count"],
                stats["dropped_terminal_event_count"]) == (1, 1, 0)

    def test_the_oldest_of_several_preferred_events_goes_first(self):
        sink = make_sink(buffer_limit=3)
        first, progress, second = ev("stream.delta"), ev("agent_task.progress"), ev("stream.delta")
        sink.append_events_nowait([first, progress, second])
        newcomer = ev()
        sink.append_event_nowait(newcomer)
        assert ids(sink) == [progress.event_id, second.event_id, newcomer.event_id]
        # The next drop takes the remaining delta, not the oldest entry.
        sink.append_event_nowait(ev())
        assert ids(sink)[:2] == [progress.event_id, newcomer.event_id]
        assert (sink._dropped_event_count, sink._dropped_high_frequency_event_count) == (2, 2)

    def test_only_terminal_events_drop_the_oldest(self):
        sink = make_sink(buffer_limit=3)
        events = [ev("a.completed") for _ in range(3)]
        sink.append_events_nowait(events)
        sink.append_event_nowait(ev("b.completed"))
        assert ids(sink)[:2] == [events[1].event_id, events[2].event_id]
        assert sink._dropped_terminal_event_count == 1 and sink._dropped_high_frequency_event_count == 0

    def test_counters_match_the_plain_rule(self):
        rng = random.Random(3)
        kinds = ["stream.delta", "agent_task.progress", "x.completed", "system.heartbeat", "y.failed"]
        events = [ev(rng.choice(kinds)) for _ in range(2000)]
        for limit in (1, 5, 40, 300):
            sink = make_sink(buffer_limit=limit)
            for e in events:
                sink.append_event_nowait(e)
            expected_ids, counts = reference_drop_policy(events, limit)
            assert ids(sink) == expected_ids
            stats = sink.get_stats()
            assert [stats["dropped_event_count"], stats["dropped_high_frequency_event_count"],
                    stats["dropped_terminal_event_count"]] == counts
            assert stats["enqueued_event_count"] == len(events)

    def test_python_holders_of_the_pending_lock_exclude_appends(self):
        import threading

        sink = make_sink()
        assert type(sink._pending_lock) is type(threading.Lock())
        done = threading.Event()
        appender = threading.Thread(target=lambda: (sink.append_event_nowait(ev()), done.set()))
        with sink._pending_lock:
            appender.start()
            assert not done.wait(0.2)
            assert len(sink._pending_events) == 0
        appender.join(5)
        assert done.is_set() and len(sink._pending_events) == 1

    def test_drop_locked_on_empty_queue_does_nothing(self):
        sink = make_sink()
        with sink._pending_lock:
            sink._drop_one_pending_event_locked()
        assert sink._dropped_event_count == 0


class TestCoalescing:
    def test_coalesced_counts(self):
        sink = make_sink()
        sink.append_events_nowait([
            ev(meta={"coalesced": True, "coalesced_count": 7}, payload={"events": [1, 2]}),
            ev(meta={"coalesced": True}, payload={"events": [1, 2, 3]}),
            ev(meta={"coalesced": True}, payload="not a mapping"),
            ev(meta={"coalesced": "true", "coalesced_count": 5}, payload={}),
        ])
        assert (sink._coalesced_event_count, sink._coalesced_item_count) == (3, 10)
        assert sink._enqueued_event_count == 4

    def test_empty_batches_do_nothing(self):
        sink = RemoteTraceSink(endpoint="http://x.example", api_key=None)
        sink.append_events_nowait([])
        assert sink._worker_thread is None and sink._enqueued_event_count == 0

    def test_bad_events_argument(self):
        sink = make_sink()
        with pytest.raises(TypeError, match="Argument 'events' has incorrect type"):
            sink.append_events_nowait(5)
        with pytest.raises(TypeError, match="Argument 'events' has incorrect type"):
            sink._enqueue_events("abc")


class TestBatchView:
    def test_peek_and_drop_uploaded(self):
        sink = make_sink(batch_size=2)
        events = [ev() for _ in range(4)]
        sink.append_events_nowait(events)
        batch = sink._peek_pending_batch()
        assert [e.event_id for e in batch] == [events[0].event_id, events[1].event_id]
        assert len(sink._pending_events) == 4  # peek leaves the queue alone
        sink._drop_uploaded_batch({events[1].event_id, events[2].event_id})
        assert len(sink._pending_events) == 4  # the front is not in the set
        sink._drop_uploaded_batch({events[0].event_id, events[1].event_id, events[3].event_id})
        assert ids(sink) == [events[2].event_id, events[3].event_id]
        with pytest.raises(TypeError, match="Argument 'batch_event_ids' has incorrect type"):
            sink._drop_uploaded_batch([events[2].event_id])
        assert sink._has_pending_events()

    def test_pending_events_behaves_like_a_deque(self):
        sink = make_sink(buffer_limit=3)
        a, b, c = ev("stream.delta"), ev(), ev()
        sink._pending_events.append(a)
        sink._pending_events.appendleft(b)
        assert list(sink._pending_events) == [b, a] and sink._pending_events[0] is b
        assert sink._pending_events.popleft() is b
        sink._pending_events = [a, b, c]
        sink.append_event_nowait(ev())  # full: the delta (index kept by the setter) goes
        assert [e.event_id for e in sink._pending_events][:2] == [b.event_id, c.event_id]
        sink._pending_events.clear()
        assert not sink._has_pending_events() and len(sink._pending_events) == 0


class TestStats:
    def test_fresh_stats(self):
        stats = make_sink(group_id="g").get_stats()
        assert list(stats)[:20] == [
            "endpoint", "app_id", "group_id", "environment", "buffer_limit", "batch_size",
            "background_flush_interval", "pending_event_count", "enqueued_event_count",
            "dropped_event_count", "dropped_high_frequency_event_count", "dropped_terminal_event_count",
            "coalesced_event_count", "coalesced_item_count", "upload_batch_count", "uploaded_event_count",
            "upload_failure_count", "last_upload_at", "last_failure_at", "last_failure",
        ]
        assert all(stats[k] == 0 for k in stats if k.endswith("_count"))
        assert stats["last_upload_at"] is stats["last_failure_at"] is stats["last_failure"] is None
        assert stats["group_id"] == "g"
        assert "key-123" not in repr(stats)

    def test_credentials_in_the_endpoint_are_hidden(self):
        url = "https://bob:s3cr3t@devtools.example.com:8443/observation/ingest?x=1"
        sink = make_sink(endpoint=url)
        assert sink.endpoint == url
        assert sink.get_stats()["endpoint"] == "https://devtools.example.com:8443/observation/ingest?x=1"

    def test_counters_are_settable(self):
        sink = make_sink()
        sink._upload_failure_count = 4
        sink._last_failure = "boom"
        assert sink.get_stats()["upload_failure_count"] == 4 and sink.get_stats()["last_failure"] == "boom"


def python_type_rules(event_type: str) -> tuple[bool, bool]:
    """(terminal by type, high-frequency by type), written plainly."""
    terminal = event_type.endswith((".completed", ".failed", ".error")) or event_type in {
        "agent_task.blocked", "agent_task.action.started", "agent_task.action.completed",
        "agent_task.action.failed", "agent_task.action.error"}
    return terminal, any(word in event_type for word in ("stream.delta", "streaming", "heartbeat"))


class TestFastPaths:
    """The intake reads events through shortcuts (pointer probes of the fields set, a cache of
    verdicts per event type, the pending lock taken directly, a per-class cache of which methods
    are replaced); each must give what the plain path gives."""

    @pytest.mark.parametrize("variant", ["all", "few", "after-assignment", "discarded", "emptied"])
    def test_fields_set_of_queued_snapshots(self, variant):
        run = RuntimeRunContext(run_id="r", agent_name="a", meta={"k": 1})
        if variant == "all":
            event = RuntimeEvent(event_id="e", event_type="t", timestamp=1, source="s", level="info",
                                 message="m", payload={}, error=None, meta={}, run=run)
        else:
            event = RuntimeEvent(event_type="t", run=run)
        if variant == "after-assignment":
            event.source = "later"
            event.run.session_id = "s-1"
        elif variant == "discarded":
            event.__pydantic_fields_set__.discard("event_type")  # leaves a deleted slot behind
            event.run.__pydantic_fields_set__.discard("run_id")
        elif variant == "emptied":
            event.__pydantic_fields_set__.clear()
        reference = RemoteTraceSink._snapshot_event(event)
        sink = make_sink()
        sink.append_event_nowait(event)
        (snap,) = sink._peek_pending_batch()
        assert snap.__pydantic_fields_set__ == reference.__pydantic_fields_set__
        assert snap.run.__pydantic_fields_set__ == reference.run.__pydantic_fields_set__
        assert snap.model_dump(exclude_unset=True) == reference.model_dump(exclude_unset=True)

    def test_type_verdicts_match_the_rules_for_many_types(self):
        words = ["stream.delta", "x.completed", "heartbeat", "agent_task.blocked", "plain", "y.error",
                 "streaming", "z.failed", "agent_task.action.started", ""]
        types = [f"{w}{suffix}" for w in words for suffix in ("", ".a", "-1", ".completed", "x")]
        types += [f"kind.{i}" for i in range(200)]  # more than the cache holds
        for event_type in types * 2:
            event = ev(event_type)
            terminal, high = python_type_rules(event_type)
            assert RemoteTraceSink._is_terminal_or_result_event(event) is terminal, event_type
            assert RemoteTraceSink._is_preferred_drop_event(event) is (not terminal and high), event_type

    def test_pending_lock_stays_a_lock_python_code_can_use(self):
        import threading

        sink = make_sink()
        sink.append_events_nowait([ev(), ev()])
        assert not sink._pending_lock.locked() and not sink._stats_lock.locked()
        with sink._pending_lock:
            assert sink._pending_lock.locked()
        # Another kind of lock is taken through its methods.
        sink._pending_lock = threading.RLock()
        sink._stats_lock = threading.RLock()
        sink.append_event_nowait(ev())
        assert len(sink._pending_events) == 3 and sink._enqueued_event_count == 3

    def test_methods_replaced_on_the_class_later_are_honoured(self):
        class Sub(RemoteTraceSink):
            pass

        sink = Sub(endpoint="https://devtools.example.com/ingest", api_key=None)
        sink._ensure_background_flush = lambda: True
        sink.append_event_nowait(ev())
        assert len(sink._pending_events) == 1
        calls = []
        Sub._enqueue_events = lambda self, events: calls.append(list(events))
        sink.append_event_nowait(ev())
        assert len(calls) == 1 and len(sink._pending_events) == 1
        del Sub._enqueue_events
        sink.append_event_nowait(ev())
        assert len(calls) == 1 and len(sink._pending_events) == 2

    def test_a_class_with_its_own_attribute_access_is_asked_for_its_methods(self):
        # The class keeps the built-in _enqueue_events and _ensure_background_flush, but its
        # __getattribute__ decides what the attributes are: the intake must ask it.
        asked = []

        class Watched(RemoteTraceSink):
            def __getattribute__(self, name):
                if name == "_ensure_background_flush":
                    asked.append(name)
                    return lambda: True
                if name == "_enqueue_events":
                    asked.append(name)
                return super().__getattribute__(name)

        sink = Watched(endpoint="https://devtools.example.com/ingest", api_key=None)
        sink.append_event_nowait(ev())
        sink.append_events_nowait([ev(), ev()])
        assert asked == ["_enqueue_events", "_ensure_background_flush"] * 2
        assert len(sink._pending_events) == 3 and sink._worker_thread is None

    def test_heartbeat_in_long_messages(self):
        filler = "the planner weighed three routes and kept the cheapest; " * 40
        for message, preferred in [(filler, False), (filler + "HeartBeat", True), ("hHeartbeat" + filler, True),
                                   (filler[:-1] + "heartbea", False), ("heartbeat", True), ("heartbeaT x", True)]:
            assert RemoteTraceSink._is_preferred_drop_event(ev("agent_task.progress", message=message)) is preferred
