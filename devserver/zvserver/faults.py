"""Scripted faults and the request record used by tests."""

import json
from dataclasses import dataclass, field

_MISSING = object()
REQUEST_LOG_LIMIT = 10000
BODY_RECORD_LIMIT = 65536


class FaultDescriptionError(ValueError):
    """A fault description posted to /__test/fault that cannot be used."""


@dataclass
class Fault:
    id: int
    method: str = "*"
    path: str = ""
    count: int = 1
    status: int = None
    body: object = _MISSING
    content_type: str = None
    delay_ms: int = 0
    hang: bool = False
    drop_after_bytes: int = None
    ignore_range: bool = False
    headers: dict = field(default_factory=dict)

    def matches(self, method: str, path: str) -> bool:
        if self.method != "*" and self.method != method:
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path

    def has_body(self) -> bool:
        return self.body is not _MISSING and self.body is not None

    def encoded_body(self):
        """(bytes, content type) of the scripted answer body."""
        if not self.has_body():
            return b"", self.content_type
        if isinstance(self.body, str):
            return self.body.encode(), self.content_type or "text/plain"
        return (json.dumps(self.body, ensure_ascii=False).encode(),
                self.content_type or "application/json")


def _int(description, key, default, minimum=None, maximum=None):
    value = description.get(key, default)
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise FaultDescriptionError(f"{key} must be an integer")
    if minimum is not None and value < minimum or maximum is not None and value > maximum:
        raise FaultDescriptionError(f"{key} out of range")
    return value


def _bool(description, key):
    value = description.get(key, False)
    if not isinstance(value, bool):
        raise FaultDescriptionError(f"{key} must be a boolean")
    return value


class FaultTable:
    def __init__(self):
        self._faults = []
        self._next_id = 1

    def add(self, description) -> Fault:
        if not isinstance(description, dict):
            raise FaultDescriptionError("fault must be a JSON object")
        path = description.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise FaultDescriptionError('path must be a text beginning with "/"')
        method = description.get("method", "*")
        if not isinstance(method, str) or not method:
            raise FaultDescriptionError("method must be a text")
        count = _int(description, "count", 1, minimum=-1)
        if count == 0:
            raise FaultDescriptionError("count must be -1 or at least 1")
        content_type = description.get("content_type")
        if content_type is not None and not isinstance(content_type, str):
            raise FaultDescriptionError("content_type must be a text")
        headers = description.get("headers", {})
        if not isinstance(headers, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in headers.items()):
            raise FaultDescriptionError("headers must be an object of texts")
        if any(c in "".join(headers) + "".join(headers.values()) for c in "\r\n"):
            raise FaultDescriptionError("headers must be single lines")
        fault = Fault(
            id=self._next_id,
            method=method.upper(),
            path=path,
            count=count,
            status=_int(description, "status", None, minimum=100, maximum=599),
            body=description.get("body", _MISSING),
            content_type=content_type,
            delay_ms=_int(description, "delay_ms", 0, minimum=0, maximum=3600_000),
            hang=_bool(description, "hang"),
            drop_after_bytes=_int(description, "drop_after_bytes", None, minimum=0),
            ignore_range=_bool(description, "ignore_range"),
            headers=headers,
        )
        self._next_id += 1
        self._faults.append(fault)
        return fault

    def take(self, method: str, path: str):
        """The first live fault matching the request, with one count consumed."""
        for fault in self._faults:
            if fault.matches(method, path):
                if fault.count > 0:
                    fault.count -= 1
                    if fault.count == 0:
                        self._faults.remove(fault)
                return fault
        return None

    def clear(self):
        self._faults.clear()


@dataclass
class RequestLog:
    entries: list = field(default_factory=list)

    def record(self, method, path, query, headers, body: bytes):
        merged = {}
        for name, value in headers.items():
            key = name.lower()
            merged[key] = f"{merged[key]}, {value}" if key in merged else value
        decoded = None
        if body:
            text = body[:BODY_RECORD_LIMIT].decode("utf-8", "replace")
            try:
                decoded = json.loads(text)
            except ValueError:
                decoded = text
        self.entries.append({
            "method": method,
            "path": path,
            "query": {k: v for k, v in query.items()},
            "headers": merged,
            "body": decoded,
        })
        if len(self.entries) > REQUEST_LOG_LIMIT:
            del self.entries[:len(self.entries) - REQUEST_LOG_LIMIT]

    def clear(self):
        self.entries.clear()
