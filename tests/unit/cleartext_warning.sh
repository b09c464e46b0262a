#!/usr/bin/env bash
# The configure-time warning about a plain-http API address: a table of addresses -> warned or not.
set -uo pipefail
check=cmake/cleartext_warning.cmake
fail=0
while read -r url expected; do
  out=$(cmake -DZV_API_BASE_URL="$url" -P "$check" 2>&1)
  if grep -q "CMake Warning" <<<"$out"; then got=warn; else got=quiet; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $url -> $got (expected $expected)"; fail=1
  else
    echo "ok: $url -> $got"
  fi
done <<'CASES'
http://api.zelvory.net:8000 warn
HTTP://10.0.0.5 warn
http://192.168.1.2:8000 warn
http://127.evil.example warn
http://localhost.evil.example:80 warn
http://[::2]:8000 warn
http://user@127.0.0.1:8000 warn
http://127.0.0.1:8000 quiet
http://127.1.2.3 quiet
http://localhost:8000 quiet
http://LOCALHOST quiet
http://[::1]:8000 quiet
https://api.zelvory.net quiet
https://10.0.0.5:8443 quiet
CASES
grep -q "https://<host>" <<<"$(cmake -DZV_API_BASE_URL=http://10.0.0.5 -P "$check" 2>&1)" || { echo "FAIL: no https hint"; fail=1; }
exit $fail
