"""Routes of the stand-in: the client API, media, WebSocket, admin and test controls."""

import asyncio
import ipaddress
import json
import logging
import os
import re
import sys
import time
import weakref
from pathlib import Path

from aiohttp import WSCloseCode, WSMsgType, web

from . import content
from .faults import FaultDescriptionError, FaultTable, RequestLog
from .store import DAY, PBKDF2_ITERATIONS, Store, hash_password, iso
from .wireguard import SERVER_ADDRESS, WireGuardError, WireGuardServer, client_address, \
    generate_keypair

log = logging.getLogger("devserver")

EMAIL_RE = re.compile(r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$")
PLATFORM_RE = re.compile(r"[a-z0-9_-]{1,32}")
VERSION_RE = re.compile(r"[A-Za-z0-9._+-]{1,32}")
PASSWORD_MIN, PASSWORD_MAX = 4, 50
DEVICE_NAME_MAX = 64
MAX_PACKAGE_SIZE = 4 << 30
MAX_GENERATED_SIZE = 1 << 40
DEFAULT_PACKAGE_SIZE = 10485760
MAX_CLIENT_HOST = 254
PACKAGE_NAMES = {"windows": "ZELVORY.zip", "android": "app-release.apk",
                 "macos": "app-release.dmg"}

EXPIRED_DETAIL = "会员已到期，请续费"
AUTH_DETAIL = "登录已失效，请重新登录"

DEMO_EMAIL, DEMO_PASSWORD, DEMO_DAYS = "demo@zelvory.test", "demo1234", 365

class ApiError(Exception):
    def __init__(self, status: int, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


def json_response(data, status=200):
    return web.json_response(data, status=status,
                             dumps=lambda o: json.dumps(o, ensure_ascii=False))


def bearer_token(request):
    header = request.headers.get("Authorization", "")
    scheme, _, token = header.partition(" ")
    return token.strip() if scheme.lower() == "bearer" else ""


async def read_object(request):
    try:
        data = await request.json()
    except (ValueError, UnicodeDecodeError):
        raise ApiError(400, "请求体必须是 JSON 对象")
    if not isinstance(data, dict):
        raise ApiError(400, "请求体必须是 JSON 对象")
    return data


def utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def normalise_email(value):
    if not isinstance(value, str):
        return None
    email = value.strip().lower()
    return email if EMAIL_RE.fullmatch(email) and len(email) <= 254 else None


def check_credentials(body):
    email = normalise_email(body.get("email"))
    if email is None:
        raise ApiError(400, "邮箱格式不正确")
    password = body.get("password")
    if not isinstance(password, str) or not PASSWORD_MIN <= utf16_len(password) <= PASSWORD_MAX:
        raise ApiError(400, "密码长度须为4-50位")
    return email, password


def is_loopback(request) -> bool:
    try:
        return ipaddress.ip_address(request.remote or "").is_loopback
    except ValueError:
        return False


def host_is_local(request) -> bool:
    # A Host naming something else means a browser page reached us through a rebinding name.
    host = request.host or ""
    name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
    name = name.strip("[]").lower()
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


class Hub:
    """Open notification sockets by account."""

    def __init__(self):
        self.sockets = {}
        self._close_codes = weakref.WeakKeyDictionary()

    def add(self, user_id, ws):
        self.sockets.setdefault(user_id, set()).add(ws)

    def remove(self, user_id, ws):
        group = self.sockets.get(user_id)
        if group is not None:
            group.discard(ws)
            if not group:
                del self.sockets[user_id]

    def count(self) -> int:
        return sum(len(group) for group in self.sockets.values())

    async def announce(self, user_id):
        event = json.dumps({"event": "new_pending_message"})
        for ws in list(self.sockets.get(user_id, ())):
            try:
                await ws.send_str(event)
            except (ConnectionError, RuntimeError):
                pass

    def close_code(self, ws):
        return self._close_codes.pop(ws, WSCloseCode.OK)

    async def close_all(self, code=WSCloseCode.GOING_AWAY):
        # The socket's own handler sends the close frame (see close_code): a close sent from
        # here would race the handler's default close and lose the code.
        sockets = [ws for group in self.sockets.values() for ws in group]
        for ws in sockets:
            self._close_codes[ws] = code
            await ws.close(code=code)


class DevServer:
    def __init__(self, store: Store, wg: WireGuardServer, media_dir: Path,
                 test_controls=False, seed_demo=False, public_url=None):
        self.store = store
        self.wg = wg
        self.media_dir = media_dir
        self.test_controls = test_controls
        self.seed_demo = seed_demo
        self.public_url = public_url
        self.hub = Hub()
        self.faults = FaultTable()
        self.requests = RequestLog()
        self.stopping = asyncio.Event()

    # --- application ---------------------------------------------------------------------

    def make_app(self) -> web.Application:
        app = web.Application(middlewares=[self.guard_mw, self.record_mw, self.fault_mw,
                                           self.error_mw])
        r = app.router
        r.add_post("/api/user/register", self.register)
        r.add_post("/api/user/login", self.login)
        r.add_get("/api/user/me", self.me)
        r.add_post("/api/device/register", self.device_register)
        r.add_post("/api/device/renew", self.device_renew)
        r.add_delete(r"/api/device/{device_id:\d{1,18}}", self.device_delete)
        r.add_get("/api/pending-messages", self.pending_messages)
        r.add_post(r"/api/pending-messages/{message_id:\d{1,18}}/acknowledge", self.acknowledge)
        r.add_get("/api/videos/list", self.videos)
        r.add_get("/api/downloads/version", self.version)
        r.add_get("/api/downloads/file/{platform}/{version}/{filename}", self.package)
        r.add_get("/media/{path:.+}", self.media)
        r.add_get("/ws", self.websocket)
        r.add_post("/__admin/{command}", self.admin)
        r.add_post("/__test/fault", self.test_fault)
        r.add_post("/__test/faults/clear", self.test_faults_clear)
        r.add_post("/__test/ws/close_all", self.test_ws_close_all)
        r.add_post("/__test/reset", self.test_reset)
        r.add_get("/__test/requests", self.test_requests)
        r.add_delete("/__test/requests", self.test_requests_clear)
        r.add_get("/__test/wg", self.test_wg)
        r.add_get("/__test/ws/count", self.test_ws_count)
        app.on_shutdown.append(self._on_shutdown)
        return app

    async def _on_shutdown(self, app):
        self.stopping.set()
        await self.hub.close_all()

    async def start(self):
        """Seeds the demo account and puts existing sessions back on the interface."""
        if self.seed_demo:
            await self.ensure_demo_user()
        if self.wg.interface:
            await self.wg.configure_interface()
            for s in self.store.all_sessions():
                await self.wg.add_peer(s["public_key"], s["ip_address"])

    async def ensure_demo_user(self):
        if self.store.user_by_email(DEMO_EMAIL) is None:
            await self.create_user(DEMO_EMAIL, DEMO_PASSWORD, paid_days=DEMO_DAYS)
        print(f"Demo account: {DEMO_EMAIL} / {DEMO_PASSWORD}", file=sys.stderr, flush=True)

    async def create_user(self, email, password, paid_days=None):
        salt = os.urandom(16)
        pw_hash = await asyncio.to_thread(hash_password, password, salt, PBKDF2_ITERATIONS)
        paid_until = time.time() + paid_days * DAY if paid_days else None
        return self.store.create_user(email, salt, pw_hash, paid_until)

    # --- middlewares ---------------------------------------------------------------------

    @web.middleware
    async def guard_mw(self, request, handler):
        path = request.path
        if path.startswith("/__test/") and not self.test_controls:
            return json_response({"detail": "Not Found"}, 404)
        if path.startswith("/__admin/") or path.startswith("/__test/"):
            if not is_loopback(request) or not host_is_local(request):
                return json_response({"detail": "仅限本机访问"}, 403)
            changes_state = path.startswith("/__admin/") or request.method not in ("GET", "HEAD")
            if changes_state and request.content_type != "application/json":
                # Keeps browser pages from posting here as a plain form (no CORS preflight).
                return json_response({"detail": "Content-Type must be application/json"}, 415)
        return await handler(request)

    @staticmethod
    def _is_client_route(path):
        return path.startswith("/api/") or path.startswith("/media/") or path == "/ws"

    @web.middleware
    async def record_mw(self, request, handler):
        if self.test_controls and self._is_client_route(request.path):
            body = await request.read() if request.body_exists else b""
            self.requests.record(request.method, request.path, request.query, request.headers,
                                 body)
        return await handler(request)

    @web.middleware
    async def fault_mw(self, request, handler):
        if not self.test_controls or request.path.startswith("/__"):
            return await handler(request)
        fault = self.faults.take(request.method, request.path)
        if fault is None:
            return await handler(request)
        request["fault"] = fault
        if fault.delay_ms:
            await asyncio.sleep(fault.delay_ms / 1000)
        if fault.hang:
            # Never answers; at shutdown the connection is just dropped.
            await self.stopping.wait()
            content.close_abruptly(request)
            return web.Response(status=503)
        if fault.status is not None:
            body, ctype = fault.encoded_body()
            resp = web.Response(status=fault.status, body=body)
            if ctype:
                resp.headers["Content-Type"] = ctype
            for name, value in fault.headers.items():
                resp.headers[name] = value
        else:
            resp = await handler(request)
        if fault.drop_after_bytes is not None and not resp.prepared:
            return await self._truncated(request, resp, fault.drop_after_bytes)
        return resp

    @staticmethod
    async def _truncated(request, resp, limit):
        body = resp.body if isinstance(resp.body, (bytes, bytearray)) else b""
        out = web.StreamResponse(status=resp.status, reason=resp.reason)
        for name, value in resp.headers.items():
            if name.lower() != "content-length":
                out.headers[name] = value
        out.content_length = len(body)
        await out.prepare(request)
        if limit:
            await out.write(bytes(body[:limit]))
        content.close_abruptly(request)
        return out

    @web.middleware
    async def error_mw(self, request, handler):
        try:
            return await handler(request)
        except ApiError as e:
            return json_response({"detail": e.detail}, e.status)
        except web.HTTPException as e:
            if e.status < 400:
                raise
            return json_response({"detail": e.reason}, e.status)

    # --- accounts ------------------------------------------------------------------------

    def token_record(self, user, token):
        return {"access_token": token, "token_type": "bearer", "expires_in_days": 30,
                "user_id": user["id"], "email": user["email"]}

    async def register(self, request):
        email, password = check_credentials(await read_object(request))
        if self.store.user_by_email(email) is not None:
            raise ApiError(400, "该邮箱已被注册")
        user_id = await self.create_user(email, password)
        if user_id is None:
            raise ApiError(400, "该邮箱已被注册")
        user = self.store.user_by_id(user_id)
        log.info("registered user %d", user_id)
        return json_response(self.token_record(user, self.store.issue_token(user_id)), 201)

    async def login(self, request):
        body = await read_object(request)
        email = normalise_email(body.get("email"))
        password = body.get("password")
        if email is None or not isinstance(password, str):
            raise ApiError(400, "请输入有效的邮箱和密码")
        user = self.store.user_by_email(email)
        if user is None or not await asyncio.to_thread(Store.password_matches, user, password):
            raise ApiError(401, "邮箱或密码错误")
        return json_response(self.token_record(user, self.store.issue_token(user["id"])))

    def require_user(self, request):
        user = self.store.user_for_token(bearer_token(request))
        if user is None:
            raise ApiError(401, AUTH_DETAIL)
        return user

    async def me(self, request):
        return json_response(self.store.user_info(self.require_user(request)))

    # --- device sessions -----------------------------------------------------------------

    @staticmethod
    def device_name_of(body):
        name = body.get("device_name")
        if not isinstance(name, str) or not name.strip() or len(name) > DEVICE_NAME_MAX:
            raise ApiError(400, "设备名称无效")
        return name

    async def drop_sessions(self, rows):
        self.store.drop_sessions(rows)
        for row in rows:
            await self.wg.remove_peer(row["public_key"])

    async def device_register(self, request):
        user = self.require_user(request)
        name = self.device_name_of(await read_object(request))
        if not self.store.is_paid(user):
            raise ApiError(403, EXPIRED_DETAIL)
        # One session per account: a new registration takes over from every other device.
        await self.drop_sessions(self.store.sessions_of(user["id"]))
        host = self.store.free_host_number(MAX_CLIENT_HOST)
        if host is None:
            raise ApiError(503, "地址池已满，请稍后再试")
        address = client_address(host)
        private_key, public_key = generate_keypair()
        try:
            await self.wg.add_peer(public_key, address)
        except WireGuardError as e:
            log.error("%s", e)
            raise ApiError(500, "服务器隧道配置失败")
        device_id = self.store.add_session(user["id"], name, address, public_key)
        log.info("device session %d for user %d at %s", device_id, user["id"], address)
        return json_response({
            "device_id": device_id,
            "device_name": name,
            "ip_address": address,
            "config": self.wg.client_config(private_key, address),
            "private_key": private_key,
        })

    async def device_renew(self, request):
        user = self.require_user(request)
        name = self.device_name_of(await read_object(request))
        session = next((s for s in self.store.sessions_of(user["id"])
                        if s["device_name"] == name), None)
        if session is None:
            raise ApiError(404, "设备不存在或已在其他设备登录")
        renewed = self.store.renew_session(session["id"])
        return json_response({"device_id": session["id"], "device_name": name,
                              "ip_address": session["ip_address"], "renewed_at": iso(renewed)})

    async def device_delete(self, request):
        user = self.require_user(request)
        device_id = int(request.match_info["device_id"])
        rows = [s for s in self.store.sessions_of(user["id"]) if s["id"] == device_id]
        if not rows:
            raise ApiError(404, "设备不存在")
        await self.drop_sessions(rows)
        log.info("device session %d deleted", device_id)
        return json_response({"message": "设备已删除", "device_id": device_id})

    # --- pending messages ----------------------------------------------------------------

    async def pending_messages(self, request):
        return json_response(self.store.pending_messages(self.require_user(request)["id"]))

    async def acknowledge(self, request):
        user = self.require_user(request)
        message_id = int(request.match_info["message_id"])
        if not self.store.acknowledge(user["id"], message_id):
            raise ApiError(404, "消息不存在")
        return json_response({"message": "已确认", "id": message_id})

    async def queue_message(self, user_id, type_, title=None, content_text=None):
        message_id = self.store.add_message(user_id, type_, title, content_text)
        await self.hub.announce(user_id)
        return message_id

    async def websocket(self, request):
        user = self.store.user_for_token(request.query.get("token", ""))
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        fault = request.get("fault")
        if fault is not None and fault.drop_after_bytes is not None:
            content.close_abruptly(request)
            return ws
        if user is None:
            await ws.close(code=WSCloseCode.POLICY_VIOLATION, message=b"invalid token")
            return ws
        self.hub.add(user["id"], ws)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT and msg.data == "ping":
                    await ws.send_str("pong")
            if not ws.closed:
                await ws.close(code=self.hub.close_code(ws))
        finally:
            self.hub.remove(user["id"], ws)
        return ws

    # --- catalogue and media -------------------------------------------------------------

    async def videos(self, request):
        # The catalogue is public; a valid token adds the account's purchases and ownership.
        user = self.store.user_for_token(bearer_token(request))
        return json_response({"items": self.store.list_videos(user["id"] if user else None)})

    def _serve(self, request, total, source, content_type):
        fault = request.get("fault")
        return content.serve_bytes(
            request, total, source, content_type,
            ignore_range=bool(fault and fault.ignore_range),
            drop_after_bytes=fault.drop_after_bytes if fault else None)

    async def media(self, request):
        relative = request.match_info["path"]
        m = re.fullmatch(r"gen/(\d{1,13})\.bin", relative)
        if m:
            size = int(m.group(1))
            if size > MAX_GENERATED_SIZE:
                raise ApiError(404, "文件不存在")
            return await self._serve(request, size, content.generated_source(content.GEN_SEED),
                                     "application/octet-stream")
        path = content.resolve_under(self.media_dir, relative)
        if path is None:
            raise ApiError(404, "文件不存在")
        return await self._serve(request, path.stat().st_size, content.file_source(path),
                                 content.guess_type(path))

    # --- updates -------------------------------------------------------------------------

    @staticmethod
    def package_seed(platform, version):
        return f"zelvory-package:{platform}:{version}".encode()

    async def version(self, request):
        platform = request.query.get("platform", "")
        if not platform:
            raise ApiError(400, "缺少 platform 参数")
        row = self.store.version(platform)
        if row is None:
            raise ApiError(404, "暂无该平台的版本信息")
        return json_response({
            "platform": row["platform"],
            "version": row["version"],
            "download_url": f"{self.public_url}/api/downloads/file/{row['platform']}/"
                            f"{row['version']}/{row['filename']}",
            "release_notes": row["release_notes"],
            "force_update": bool(row["force_update"]),
            "size": row["size"],
            "sha256": row["sha256"],
        })

    async def package(self, request):
        info = request.match_info
        row = self.store.version(info["platform"])
        if row is None or row["version"] != info["version"] or row["filename"] != info["filename"]:
            raise ApiError(404, "文件不存在")
        content_type = content.guess_type(Path(row["filename"]))
        return await self._serve(request, row["size"],
                                 content.generated_source(self.package_seed(row["platform"],
                                                                            row["version"])),
                                 content_type)

    # --- admin ---------------------------------------------------------------------------

    def _user_arg(self, body):
        email = normalise_email(body.get("email"))
        user = self.store.user_by_email(email) if email else None
        if user is None:
            raise ApiError(404, "no such user")
        return user

    @staticmethod
    def _int_arg(body, key, default=None, minimum=None):
        value = body.get(key, default)
        if value is None and default is None:
            raise ApiError(400, f"{key} is required")
        if isinstance(value, bool) or not isinstance(value, int) or \
                (minimum is not None and value < minimum):
            raise ApiError(400, f"{key} must be an integer" +
                           (f" >= {minimum}" if minimum is not None else ""))
        return value

    @staticmethod
    def _text_arg(body, key, required=False):
        value = body.get(key)
        if value is None:
            if required:
                raise ApiError(400, f"{key} is required")
            return None
        if not isinstance(value, str):
            raise ApiError(400, f"{key} must be a text")
        return value

    def _video_arg(self, body):
        video = self.store.video(self._int_arg(body, "video_id"))
        if video is None:
            raise ApiError(404, "no such video")
        return video

    async def admin(self, request):
        command = request.match_info["command"]
        handler = {
            "create-user": self.admin_create_user,
            "grant": self.admin_grant,
            "revoke": self.admin_revoke,
            "message": self.admin_message,
            "purchase": self.admin_purchase,
            "set-owner": self.admin_set_owner,
            "kick": self.admin_kick,
            "publish": self.admin_publish,
            "status": self.admin_status,
        }.get(command)
        if handler is None:
            raise ApiError(404, f"unknown command {command}")
        body = await read_object(request) if request.body_exists else {}
        result = await handler(body)
        return json_response({"ok": True, **result})

    async def admin_create_user(self, body):
        email, password = check_credentials(body)
        paid_days = body.get("paid_days")
        if paid_days is not None:
            paid_days = self._int_arg(body, "paid_days", minimum=0)
        user_id = await self.create_user(email, password, paid_days=paid_days)
        if user_id is None:
            raise ApiError(400, "e-mail address already registered")
        return {"user": self.store.user_info(self.store.user_by_id(user_id))}

    async def admin_grant(self, body):
        user = self._user_arg(body)
        days = self._int_arg(body, "days", 30, minimum=1)
        self.store.set_paid_until(user["id"], time.time() + days * DAY)
        return {"user": self.store.user_info(self.store.user_by_id(user["id"]))}

    async def admin_revoke(self, body):
        user = self._user_arg(body)
        self.store.set_paid_until(user["id"], time.time() - 1)
        return {"user": self.store.user_info(self.store.user_by_id(user["id"]))}

    async def admin_message(self, body):
        user = self._user_arg(body)
        type_ = self._text_arg(body, "type", required=True)
        message_id = await self.queue_message(user["id"], type_, self._text_arg(body, "title"),
                                              self._text_arg(body, "content"))
        return {"message_id": message_id}

    async def admin_purchase(self, body):
        user = self._user_arg(body)
        video = self._video_arg(body)
        self.store.purchase(user["id"], video["id"])
        message_id = await self.queue_message(
            user["id"], "video_payment_success", "购买成功",
            f"视频《{video['title']}》已购买成功，现在可以观看了。")
        return {"video_id": video["id"], "message_id": message_id}

    async def admin_set_owner(self, body):
        user = self._user_arg(body)
        video = self._video_arg(body)
        self.store.set_owner(user["id"], video["id"])
        return {"video_id": video["id"]}

    async def admin_kick(self, body):
        user = self._user_arg(body)
        rows = self.store.sessions_of(user["id"])
        await self.drop_sessions(rows)
        return {"dropped": len(rows)}

    async def admin_publish(self, body):
        platform = self._text_arg(body, "platform", required=True)
        version = self._text_arg(body, "version", required=True)
        if not PLATFORM_RE.fullmatch(platform) or not VERSION_RE.fullmatch(version):
            raise ApiError(400, "platform must match [a-z0-9_-]{1,32} and version "
                                "[A-Za-z0-9._+-]{1,32}")
        size = self._int_arg(body, "size", DEFAULT_PACKAGE_SIZE, minimum=1)
        if size > MAX_PACKAGE_SIZE:
            raise ApiError(400, f"size must be at most {MAX_PACKAGE_SIZE}")
        force = body.get("force", False)
        if not isinstance(force, bool):
            raise ApiError(400, "force must be a boolean")
        notes = self._text_arg(body, "notes")
        filename = PACKAGE_NAMES.get(platform, "package.bin")
        sha256 = await asyncio.to_thread(content.sha256_generated,
                                         self.package_seed(platform, version), size)
        self.store.publish(platform, version, size, filename, sha256, force, notes)
        return {"platform": platform, "version": version, "size": size, "sha256": sha256,
                "download_url": f"{self.public_url}/api/downloads/file/{platform}/{version}/"
                                f"{filename}"}

    async def admin_status(self, body):
        return {
            "users": [self.store.user_info(u) for u in self.store.all_users()],
            "sessions": [{"device_id": s["id"], "email": s["email"],
                          "device_name": s["device_name"], "ip_address": s["ip_address"],
                          "public_key": s["public_key"], "created_at": iso(s["created_at"]),
                          "renewed_at": iso(s["renewed_at"])} for s in self.store.all_sessions()],
            "messages": [{"id": m["id"], "email": m["email"], "type": m["type"],
                          "title": m["title"], "content": m["content"],
                          "acknowledged": m["acknowledged_at"] is not None}
                         for m in self.store.all_messages()],
            "versions": [{"platform": v["platform"], "version": v["version"], "size": v["size"],
                          "sha256": v["sha256"], "force_update": bool(v["force_update"])}
                         for v in self.store.all_versions()],
            "websockets": self.hub.count(),
        }

    # --- test controls -------------------------------------------------------------------

    async def test_fault(self, request):
        try:
            fault = self.faults.add(await request.json())
        except (ValueError, FaultDescriptionError) as e:
            raise ApiError(400, str(e))
        return json_response({"id": fault.id})

    async def test_faults_clear(self, request):
        self.faults.clear()
        return json_response({"ok": True})

    async def test_ws_close_all(self, request):
        closed = self.hub.count()
        await self.hub.close_all()
        return json_response({"ok": True, "closed": closed})

    async def test_reset(self, request):
        for session in self.store.all_sessions():
            await self.wg.remove_peer(session["public_key"])
        await self.hub.close_all()
        self.store.reset()
        self.faults.clear()
        self.requests.clear()
        if self.seed_demo:
            await self.ensure_demo_user()
        return json_response({"ok": True})

    async def test_requests(self, request):
        return json_response(self.requests.entries)

    async def test_requests_clear(self, request):
        self.requests.clear()
        return json_response({"ok": True})

    async def test_wg(self, request):
        return json_response({
            "server_public_key": self.wg.public_key,
            "server_private_key": self.wg.private_key,
            "listen_port": self.wg.listen_port,
            "server_address": SERVER_ADDRESS,
            "peers": [{"public_key": s["public_key"], "allowed_ip": f"{s['ip_address']}/32",
                       "device_id": s["id"]} for s in self.store.all_sessions()],
        })

    async def test_ws_count(self, request):
        return json_response({"open": self.hub.count()})
