#!/usr/bin/python3
"""Smoke test of the backend stand-in: each route and each test control answers as documented.

Run from anywhere: /usr/bin/python3 tests/integration/devserver_smoke.py (exit code 0 = pass).
"""

import asyncio
import base64
import hashlib
import json
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import aiohttp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

ROOT = Path(__file__).resolve().parents[2]
SERVE = ROOT / "devserver" / "serve"
ADMIN = ROOT / "devserver" / "admin"
MEDIA = ROOT / "devserver" / "media"
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 15
STOP_TIMEOUT = 5

EMAIL, PASSWORD = "smoke@zelvory.test", "secret1"


def start_server(stderr):
    proc = subprocess.Popen([PYTHON, str(SERVE), "--port", "0", "--test-controls"],
                            stdout=subprocess.PIPE, stderr=stderr, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
    line = proc.stdout.readline() if ready else ""
    m = re.fullmatch(r"READY (\d+)\n", line)
    assert m, f"no READY line, got {line!r}"
    return proc, int(m.group(1))


def public_of(private_b64):
    key = X25519PrivateKey.from_private_bytes(base64.b64decode(private_b64))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def config_fields(config):
    fields, section = {}, None
    for line in config.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif line:
            key, _, value = line.partition(" = ")
            fields[(section, key)] = value
    return fields


class Client:
    def __init__(self, session, port):
        self.s = session
        self.port = port
        self.base = f"http://127.0.0.1:{port}"

    async def call(self, method, path, token=None, body=None, headers=None, timeout=None,
                   allow_redirects=True):
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["Authorization"] = f"Bearer {token}"
        kwargs = {"headers": hdrs, "allow_redirects": allow_redirects}
        if body is not None:
            kwargs["json"] = body
        if timeout is not None:
            kwargs["timeout"] = aiohttp.ClientTimeout(total=timeout)
        async with self.s.request(method, self.base + path, **kwargs) as r:
            raw = await r.read()
            ctype = r.headers.get("Content-Type", "")
            data = json.loads(raw) if ctype.startswith("application/json") and raw else raw
            return r.status, data, r.headers

    async def admin(self, command, **body):
        status, data, _ = await self.call("POST", f"/__admin/{command}", body=body)
        assert status == 200 and data["ok"], (command, status, data)
        return data

    async def fault(self, **spec):
        status, data, _ = await self.call("POST", "/__test/fault", body=spec)
        assert status == 200 and isinstance(data["id"], int), (status, data)


def admin_cli(port, *args):
    out = subprocess.run([PYTHON, str(ADMIN), "--port", str(port), *args], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


async def check_accounts(c):
    status, data, _ = await c.call("POST", "/api/user/register",
                                   body={"email": EMAIL, "password": PASSWORD})
    assert status == 201, (status, data)
    assert data["token_type"] == "bearer" and data["email"] == EMAIL and data["access_token"]
    for body in ({"email": EMAIL, "password": "other1"},        # taken
                 {"email": "not-an-address", "password": "secret1"},
                 {"email": "x@zelvory.test", "password": "abc"}):  # too short
        status, data, _ = await c.call("POST", "/api/user/register", body=body)
        assert status == 400 and isinstance(data["detail"], str), (body, status, data)

    status, data, _ = await c.call("POST", "/api/user/login",
                                   body={"email": EMAIL, "password": PASSWORD})
    assert status == 200 and data["email"] == EMAIL
    token = data["access_token"]
    status, data, _ = await c.call("POST", "/api/user/login",
                                   body={"email": EMAIL, "password": "wrong-password"})
    assert status == 401 and data["detail"]

    status, data, _ = await c.call("GET", "/api/user/me", token=token)
    assert status == 200 and data["email"] == EMAIL
    assert data["is_paid"] is False and data["paid_until"] is None
    status, data, _ = await c.call("GET", "/api/user/me", token="not-a-token")
    assert status == 401 and data["detail"]
    return token


async def check_devices(c, token):
    body = {"device_name": "Windows-12345"}
    status, data, _ = await c.call("POST", "/api/device/register", token=token, body=body)
    assert status == 403 and data["detail"] == "会员已到期，请续费", (status, data)

    await c.admin("grant", email=EMAIL, days=30)
    status, me, _ = await c.call("GET", "/api/user/me", token=token)
    assert me["is_paid"] is True and me["paid_until"]

    status, reg, _ = await c.call("POST", "/api/device/register", token=token, body=body)
    assert status in (200, 201), (status, reg)
    assert reg["device_name"] == "Windows-12345" and reg["ip_address"] == "10.66.0.2"
    f = config_fields(reg["config"])
    assert f[("[Interface]", "PrivateKey")] == reg["private_key"]
    assert f[("[Interface]", "Address")] == "10.66.0.2/32"
    assert f[("[Peer]", "Endpoint")] == "127.0.0.1:51820"
    assert f[("[Peer]", "AllowedIPs")] == "10.66.0.0/24"
    assert f[("[Peer]", "PersistentKeepalive")] == "25"
    _, wg, _ = await c.call("GET", "/__test/wg")
    assert f[("[Peer]", "PublicKey")] == wg["server_public_key"]
    assert public_of(wg["server_private_key"]) == wg["server_public_key"]
    assert wg["server_address"] == "10.66.0.1" and wg["listen_port"] == 51820
    assert wg["peers"] == [{"public_key": public_of(reg["private_key"]),
                            "allowed_ip": "10.66.0.2/32", "device_id": reg["device_id"]}]

    status, data, _ = await c.call("POST", "/api/device/renew", token=token, body=body)
    assert status == 200 and data["device_id"] == reg["device_id"] and data["renewed_at"]

    # A registration from another device takes the account's session over.
    other = {"device_name": "Windows-67890"}
    status, reg2, _ = await c.call("POST", "/api/device/register", token=token, body=other)
    assert status in (200, 201) and reg2["device_id"] != reg["device_id"]
    status, _, _ = await c.call("POST", "/api/device/renew", token=token, body=body)
    assert status == 404

    assert admin_cli(c.port, "kick", EMAIL)["dropped"] == 1
    status, data, _ = await c.call("POST", "/api/device/renew", token=token, body=other)
    assert status == 404 and data["detail"]

    status, reg3, _ = await c.call("POST", "/api/device/register", token=token, body=body)
    status, data, _ = await c.call("DELETE", f"/api/device/{reg3['device_id']}", token=token)
    assert status == 200, (status, data)
    status, _, _ = await c.call("DELETE", f"/api/device/{reg3['device_id']}", token=token)
    assert status == 404
    status, _, _ = await c.call("POST", "/api/device/renew", token=token, body=body)
    assert status == 404
    _, wg, _ = await c.call("GET", "/__test/wg")
    assert wg["peers"] == []


async def check_messages(c, token):
    ws = await c.s.ws_connect(f"{c.base}/ws?token={token}")
    await ws.send_str("ping")
    assert (await ws.receive(timeout=5)).data == "pong"
    _, count, _ = await c.call("GET", "/__test/ws/count")
    assert count == {"open": 1}

    await c.admin("message", email=EMAIL, type="vpn_payment_success", title="开通成功",
                  content="会员已开通")
    event = await ws.receive(timeout=5)
    assert json.loads(event.data) == {"event": "new_pending_message"}

    status, messages, _ = await c.call("GET", "/api/pending-messages", token=token)
    assert status == 200 and len(messages) == 1, messages
    m = messages[0]
    assert (m["type"], m["title"], m["content"]) == ("vpn_payment_success", "开通成功", "会员已开通")
    status, _, _ = await c.call("POST", f"/api/pending-messages/{m['id']}/acknowledge", token=token)
    assert status == 200
    _, messages, _ = await c.call("GET", "/api/pending-messages", token=token)
    assert messages == []
    status, data, _ = await c.call("POST", "/api/pending-messages/999/acknowledge", token=token)
    assert status == 404 and data["detail"]
    status, _, _ = await c.call("GET", "/api/pending-messages", token="bad")
    assert status == 401

    await c.call("POST", "/__test/ws/close_all", body={})
    assert (await ws.receive(timeout=5)).type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
    await ws.close()
    _, count, _ = await c.call("GET", "/__test/ws/count")
    assert count == {"open": 0}

    bad = await c.s.ws_connect(f"{c.base}/ws?token=invalid")
    assert (await bad.receive(timeout=5)).type in (aiohttp.WSMsgType.CLOSE,
                                                   aiohttp.WSMsgType.CLOSED)
    await bad.close()


async def check_catalogue(c, token):
    status, data, _ = await c.call("GET", "/api/videos/list")
    assert status == 200
    items = data["items"]
    prices = {v["price"] for v in items}
    assert 0 in prices and 9.9 in prices and 12 in prices, prices
    for v in items:
        assert v["video_url"].startswith("/media/") and v["cover_url"].startswith("/media/")
        assert v["is_purchased"] is False and v["is_owner"] is False and v["created_at"]
        assert v.keys() >= {"id", "title", "author", "description"}
    paid = next(v for v in items if v["price"] > 0)

    await c.admin("purchase", email=EMAIL, video_id=paid["id"])
    await c.admin("set-owner", email=EMAIL, video_id=items[0]["id"])
    _, data, _ = await c.call("GET", "/api/videos/list", token=token)
    mine = {v["id"]: v for v in data["items"]}
    assert mine[paid["id"]]["is_purchased"] is True and mine[items[0]["id"]]["is_owner"] is True
    _, messages, _ = await c.call("GET", "/api/pending-messages", token=token)
    assert [m["type"] for m in messages] == ["video_payment_success"]
    return items


async def check_media(c, items):
    video_path = items[0]["video_url"]
    local = (MEDIA / video_path[len("/media/"):]).read_bytes()
    total = len(local)
    status, _, h = await c.call("HEAD", video_path)
    assert status == 200 and int(h["Content-Length"]) == total and h["Accept-Ranges"] == "bytes"
    assert h["Content-Type"] == "video/mp4"
    status, body, h = await c.call("GET", video_path, headers={"Range": "bytes=100-"})
    assert status == 206 and body == local[100:]
    assert h["Content-Range"] == f"bytes 100-{total - 1}/{total}"
    status, _, h = await c.call("GET", video_path, headers={"Range": f"bytes={total}-"})
    assert status == 416 and h["Content-Range"] == f"bytes */{total}"
    status, body, h = await c.call("GET", items[0]["cover_url"])
    assert status == 200 and h["Content-Type"] == "image/jpeg" and body[:2] == b"\xff\xd8"
    status, _, _ = await c.call("GET", "/media/%2e%2e/zvserver/app.py")
    assert status == 404

    size = 1 << 20
    status, whole, _ = await c.call("GET", f"/media/gen/{size}.bin")
    assert status == 200 and len(whole) == size
    status, part, h = await c.call("GET", f"/media/gen/{size}.bin",
                                   headers={"Range": "bytes=65530-65545"})
    assert status == 206 and part == whole[65530:65546]
    # Content depends only on the offset, so a prefix of a larger file is the smaller file.
    _, prefix, _ = await c.call("GET", f"/media/gen/{size * 4}.bin",
                                headers={"Range": f"bytes=0-{size - 1}"})
    assert prefix == whole


async def check_version(c):
    status, data, _ = await c.call("GET", "/api/downloads/version?platform=windows")
    assert status == 404 and data["detail"]
    published = await c.admin("publish", platform="windows", version="1.0.2", size=1 << 20,
                              notes="修复若干问题")
    status, v, _ = await c.call("GET", "/api/downloads/version?platform=windows")
    assert status == 200, (status, v)
    assert v["version"] == "1.0.2" and v["release_notes"] == "修复若干问题"
    assert v["force_update"] is False and v["sha256"] == published["sha256"]
    assert v["download_url"].startswith(c.base + "/")
    async with c.s.get(v["download_url"]) as r:
        package = await r.read()
    assert r.status == 200 and len(package) == 1 << 20
    assert hashlib.sha256(package).hexdigest() == v["sha256"]


async def check_guards(c):
    # Admin routes refuse what a browser page could send, and links never follow the Host header.
    async with c.s.post(c.base + "/__admin/status", data="{}",
                        headers={"Content-Type": "text/plain"}) as r:
        assert r.status == 415
    # The test controls as well, for every method that changes state.
    for method, path in (("POST", "/__test/reset"), ("POST", "/__test/fault"),
                         ("DELETE", "/__test/requests")):
        for headers in ({"Content-Type": "text/plain"}, {}):
            async with c.s.request(method, c.base + path, data=b'{"path": "/api/user/me"}',
                                   headers=headers) as r:
                assert r.status == 415, (method, path, headers, r.status)
    status, _, _ = await c.call("POST", "/__admin/status", body={},
                                headers={"Host": "evil.example"})
    assert status == 403
    _, v, _ = await c.call("GET", "/api/downloads/version?platform=windows",
                           headers={"Host": "evil.example"})
    assert v["download_url"].startswith(c.base + "/")


async def check_test_controls(c, token):
    # status + JSON body, consumed after count matches
    await c.fault(method="GET", path="/api/user/me", status=500, body={"detail": "boom"})
    status, data, _ = await c.call("GET", "/api/user/me", token=token)
    assert status == 500 and data == {"detail": "boom"}
    status, _, _ = await c.call("GET", "/api/user/me", token=token)
    assert status == 200

    # text body, prefix path, count -1 until cleared, method filter
    await c.fault(method="POST", path="/api/videos/*", status=418)
    await c.fault(path="/api/videos/*", count=-1, status=503, body="down")
    for _ in range(2):
        status, body, h = await c.call("GET", "/api/videos/list")
        assert status == 503 and body == b"down" and h["Content-Type"].startswith("text/plain")
    await c.call("POST", "/__test/faults/clear", body={})
    status, _, _ = await c.call("GET", "/api/videos/list")
    assert status == 200

    # extra headers: a redirect, not followed here
    await c.fault(path="/api/user/me", status=307, headers={"Location": "http://127.0.0.1:9/x"})
    status, _, h = await c.call("GET", "/api/user/me", token=token, allow_redirects=False)
    assert status == 307 and h["Location"] == "http://127.0.0.1:9/x"
    status, data, _ = await c.call("POST", "/__test/fault", body={"path": "/x", "headers": {"A": "1\r\nB: 2"}})
    assert status == 400, (status, data)

    # delay, then normal handling
    await c.fault(path="/api/videos/list", delay_ms=300)
    started = time.monotonic()
    status, _, _ = await c.call("GET", "/api/videos/list")
    assert status == 200 and time.monotonic() - started >= 0.3

    # hang: the client gives up
    await c.fault(path="/api/user/me", hang=True)
    try:
        await c.call("GET", "/api/user/me", token=token, timeout=0.5)
        raise AssertionError("hang answered")
    except asyncio.TimeoutError:
        pass

    # drop after N bytes: on a streamed body and on a JSON answer
    for path, limit in (("/media/gen/1048576.bin", 1000), ("/api/videos/list", 10)):
        await c.fault(path=path, drop_after_bytes=limit)
        received = 0
        try:
            async with c.s.get(c.base + path) as r:
                async for chunk in r.content.iter_any():
                    received += len(chunk)
            raise AssertionError("complete body after drop_after_bytes")
        except aiohttp.ClientPayloadError:
            pass
        assert received == limit, (path, received)

    # ignore_range: the whole file despite Range
    await c.fault(path="/media/gen/*", ignore_range=True)
    status, body, h = await c.call("GET", "/media/gen/5000.bin", headers={"Range": "bytes=100-"})
    assert status == 200 and len(body) == 5000 and "Content-Range" not in h

    # a fault status on /ws rejects the upgrade
    await c.fault(path="/ws", status=503)
    try:
        await c.s.ws_connect(f"{c.base}/ws?token={token}")
        raise AssertionError("upgrade accepted")
    except aiohttp.WSServerHandshakeError as e:
        assert e.status == 503

    status, log, _ = await c.call("GET", "/__test/requests")
    me = [e for e in log if e["path"] == "/api/user/me"]
    assert me and me[0]["method"] == "GET" and me[0]["headers"]["authorization"].startswith("Bearer")
    login = next(e for e in log if e["path"] == "/api/user/login")
    assert login["body"]["email"] == EMAIL
    assert any(e["path"] == "/api/downloads/version" and e["query"] == {"platform": "windows"}
               for e in log)
    await c.call("DELETE", "/__test/requests", body={})
    _, log, _ = await c.call("GET", "/__test/requests")
    assert log == []

    await c.call("POST", "/__test/reset", body={})
    status, _, _ = await c.call("POST", "/api/user/login",
                                body={"email": EMAIL, "password": PASSWORD})
    assert status == 401
    _, data, _ = await c.call("GET", "/api/videos/list")
    assert data["items"] and not any(v["is_purchased"] for v in data["items"])


async def run(port):
    async with aiohttp.ClientSession() as session:
        c = Client(session, port)
        token = await check_accounts(c)
        await check_devices(c, token)
        await check_messages(c, token)
        items = await check_catalogue(c, token)
        await check_media(c, items)
        await check_version(c)
        await check_guards(c)
        await check_test_controls(c, token)
        assert admin_cli(port, "status")["users"] == []


def main():
    with tempfile.TemporaryFile(mode="w+") as server_log:
        proc, port = start_server(server_log)
        try:
            asyncio.run(run(port))
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=STOP_TIMEOUT) == 0, "unclean exit on SIGTERM"
        except BaseException:
            server_log.seek(0)
            sys.stderr.write("--- devserver log ---\n" + server_log.read()[-4000:])
            raise
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("devserver smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
