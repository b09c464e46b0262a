"""Accounts, sessions, messages, catalogue and versions in SQLite (file or in memory)."""

import hashlib
import hmac
import secrets
import sqlite3
import time
from datetime import datetime, timezone

PBKDF2_ITERATIONS = 50_000
TOKEN_DAYS = 30
DAY = 86400

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL UNIQUE,
    pw_salt BLOB NOT NULL,
    pw_hash BLOB NOT NULL,
    pw_iterations INTEGER NOT NULL,
    paid_until REAL,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    expires_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_name TEXT NOT NULL,
    ip_address TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL,
    created_at REAL NOT NULL,
    renewed_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    type TEXT,
    title TEXT,
    content TEXT,
    created_at REAL NOT NULL,
    acknowledged_at REAL
);
CREATE TABLE IF NOT EXISTS videos (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    author TEXT NOT NULL,
    description TEXT NOT NULL,
    cover_url TEXT NOT NULL,
    video_url TEXT NOT NULL,
    price REAL NOT NULL,
    owner_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purchases (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    PRIMARY KEY (user_id, video_id)
);
CREATE TABLE IF NOT EXISTS versions (
    platform TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    size INTEGER NOT NULL,
    filename TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    force_update INTEGER NOT NULL,
    release_notes TEXT,
    created_at REAL NOT NULL
);
"""

SEED_VIDEOS = [
    (1, "城市夜景", "Zelvory 影像", "夜色中的城市街道与灯光。",
     "/media/covers/city.jpg", "/media/videos/city.mp4", 0, "2024-05-01T10:00:00Z"),
    (2, "海边日落", "小林", "海边的日落时分，潮水慢慢退去。",
     "/media/covers/sunset.jpg", "/media/videos/sunset.mp4", 0, "2024-06-01T09:00:00Z"),
    (3, "山间云海", "山野工作室", "清晨山谷里翻涌的云海。",
     "/media/covers/clouds.jpg", "/media/videos/clouds.mp4", 9.9, "2024-07-15T08:30:00Z"),
    (4, "星空延时", "观星者", "一整夜的星空延时摄影。",
     "/media/covers/stars.jpg", "/media/videos/city.mp4", 12, "2024-08-20T21:00:00Z"),
    (5, "黄昏漫步", "小林", "沿着海岸线走到天黑。",
     "/media/covers/sunset.jpg", "/media/videos/sunset.mp4", 19.9, "2024-09-03T18:45:00Z"),
]


def iso(ts):
    if ts is None:
        return None
    return datetime.fromtimestamp(ts, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def hash_password(password: str, salt: bytes, iterations: int) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)


def _token_hash(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).hexdigest()


def _number(price: float):
    return int(price) if float(price).is_integer() else price


class Store:
    def __init__(self, path=":memory:"):
        self.db = sqlite3.connect(path)
        self.db.row_factory = sqlite3.Row
        self.db.execute("PRAGMA foreign_keys = ON")
        self.db.executescript(SCHEMA)
        if self.db.execute("SELECT COUNT(*) FROM videos").fetchone()[0] == 0:
            self.seed_catalogue()

    def close(self):
        self.db.close()

    # --- catalogue -------------------------------------------------------------------------

    def seed_catalogue(self):
        with self.db:
            self.db.executemany(
                "INSERT OR REPLACE INTO videos (id, title, author, description, cover_url,"
                " video_url, price, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", SEED_VIDEOS)

    def reset(self):
        with self.db:
            for table in ("purchases", "messages", "devices", "tokens", "versions", "videos",
                          "users"):
                self.db.execute(f"DELETE FROM {table}")
            self.db.execute("DELETE FROM sqlite_sequence")
        self.seed_catalogue()

    def list_videos(self, user_id=None):
        rows = self.db.execute(
            "SELECT v.*, p.user_id IS NOT NULL AS purchased FROM videos v"
            " LEFT JOIN purchases p ON p.video_id = v.id AND p.user_id = ?"
            " ORDER BY v.id", (user_id,)).fetchall()
        return [{
            "id": r["id"],
            "title": r["title"],
            "author": r["author"],
            "description": r["description"],
            "cover_url": r["cover_url"],
            "video_url": r["video_url"],
            "price": _number(r["price"]),
            "is_purchased": bool(r["purchased"]),
            "is_owner": user_id is not None and r["owner_id"] == user_id,
            "created_at": r["created_at"],
        } for r in rows]

    def video(self, video_id):
        return self.db.execute("SELECT * FROM videos WHERE id = ?", (video_id,)).fetchone()

    def purchase(self, user_id, video_id):
        with self.db:
            self.db.execute("INSERT OR IGNORE INTO purchases (user_id, video_id, created_at)"
                            " VALUES (?, ?, ?)", (user_id, video_id, time.time()))

    def set_owner(self, user_id, video_id):
        with self.db:
            self.db.execute("UPDATE videos SET owner_id = ? WHERE id = ?", (user_id, video_id))

    # --- accounts ------------------------------------------------------------------------

    def user_by_email(self, email):
        return self.db.execute("SELECT * FROM users WHERE email = ?", (email,)).fetchone()

    def user_by_id(self, user_id):
        return self.db.execute("SELECT * FROM users WHERE id = ?", (user_id,)).fetchone()

    def create_user(self, email, salt, pw_hash, paid_until=None):
        """The new user's id, or None when the e-mail address is taken."""
        try:
            with self.db:
                cur = self.db.execute(
                    "INSERT INTO users (email, pw_salt, pw_hash, pw_iterations, paid_until,"
                    " created_at) VALUES (?, ?, ?, ?, ?, ?)",
                    (email, salt, pw_hash, PBKDF2_ITERATIONS, paid_until, time.time()))
                return cur.lastrowid
        except sqlite3.IntegrityError:
            return None

    @staticmethod
    def password_matches(user, password: str) -> bool:
        candidate = hash_password(password, user["pw_salt"], user["pw_iterations"])
        return hmac.compare_digest(candidate, user["pw_hash"])

    def set_paid_until(self, user_id, paid_until):
        with self.db:
            self.db.execute("UPDATE users SET paid_until = ? WHERE id = ?", (paid_until, user_id))

    @staticmethod
    def is_paid(user) -> bool:
        return user["paid_until"] is not None and user["paid_until"] > time.time()

    def user_info(self, user):
        return {
            "id": user["id"],
            "email": user["email"],
            "is_paid": self.is_paid(user),
            "paid_until": iso(user["paid_until"]),
            "created_at": iso(user["created_at"]),
        }

    def issue_token(self, user_id) -> str:
        token = secrets.token_urlsafe(32)
        now = time.time()
        with self.db:
            self.db.execute("DELETE FROM tokens WHERE expires_at <= ?", (now,))
            self.db.execute("INSERT INTO tokens (token_hash, user_id, created_at, expires_at)"
                            " VALUES (?, ?, ?, ?)",
                            (_token_hash(token), user_id, now, now + TOKEN_DAYS * DAY))
        return token

    def user_for_token(self, token):
        if not token:
            return None
        return self.db.execute(
            "SELECT u.* FROM tokens t JOIN users u ON u.id = t.user_id"
            " WHERE t.token_hash = ? AND t.expires_at > ?",
            (_token_hash(token), time.time())).fetchone()

    # --- device sessions -----------------------------------------------------------------

    def sessions_of(self, user_id):
        return self.db.execute("SELECT * FROM devices WHERE user_id = ? ORDER BY id",
                               (user_id,)).fetchall()

    def all_sessions(self):
        return self.db.execute(
            "SELECT d.*, u.email FROM devices d JOIN users u ON u.id = d.user_id ORDER BY d.id"
        ).fetchall()

    def free_host_number(self, max_host: int):
        used = {int(r["ip_address"].rsplit(".", 1)[1])
                for r in self.db.execute("SELECT ip_address FROM devices")}
        for n in range(2, max_host + 1):
            if n not in used:
                return n
        return None

    def add_session(self, user_id, device_name, ip_address, public_key):
        now = time.time()
        with self.db:
            cur = self.db.execute(
                "INSERT INTO devices (user_id, device_name, ip_address, public_key, created_at,"
                " renewed_at) VALUES (?, ?, ?, ?, ?, ?)",
                (user_id, device_name, ip_address, public_key, now, now))
            return cur.lastrowid

    def drop_sessions(self, rows):
        with self.db:
            self.db.executemany("DELETE FROM devices WHERE id = ?", [(r["id"],) for r in rows])

    def renew_session(self, session_id):
        now = time.time()
        with self.db:
            self.db.execute("UPDATE devices SET renewed_at = ? WHERE id = ?", (now, session_id))
        return now

    # --- pending messages ----------------------------------------------------------------

    def add_message(self, user_id, type_, title=None, content=None):
        with self.db:
            cur = self.db.execute(
                "INSERT INTO messages (user_id, type, title, content, created_at)"
                " VALUES (?, ?, ?, ?, ?)", (user_id, type_, title, content, time.time()))
            return cur.lastrowid

    def pending_messages(self, user_id):
        rows = self.db.execute(
            "SELECT * FROM messages WHERE user_id = ? AND acknowledged_at IS NULL ORDER BY id",
            (user_id,)).fetchall()
        return [{"id": r["id"], "type": r["type"], "title": r["title"], "content": r["content"],
                 "created_at": iso(r["created_at"])} for r in rows]

    def acknowledge(self, user_id, message_id) -> bool:
        """False when the account has no such message; acknowledging twice is fine."""
        with self.db:
            row = self.db.execute("SELECT acknowledged_at FROM messages WHERE id = ? AND user_id = ?",
                                  (message_id, user_id)).fetchone()
            if row is None:
                return False
            if row["acknowledged_at"] is None:
                self.db.execute("UPDATE messages SET acknowledged_at = ? WHERE id = ?",
                                (time.time(), message_id))
            return True

    def all_messages(self):
        return self.db.execute(
            "SELECT m.*, u.email FROM messages m JOIN users u ON u.id = m.user_id ORDER BY m.id"
        ).fetchall()

    # --- versions ------------------------------------------------------------------------

    def publish(self, platform, version, size, filename, sha256, force_update, notes):
        with self.db:
            self.db.execute(
                "INSERT OR REPLACE INTO versions (platform, version, size, filename, sha256,"
                " force_update, release_notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (platform, version, size, filename, sha256, int(force_update), notes, time.time()))

    def version(self, platform):
        return self.db.execute("SELECT * FROM versions WHERE platform = ?", (platform,)).fetchone()

    def all_versions(self):
        return self.db.execute("SELECT * FROM versions ORDER BY platform").fetchall()

    def all_users(self):
        return self.db.execute("SELECT * FROM users ORDER BY id").fetchall()
