# Warns at configure time when ZV_API_BASE_URL is plain http to a host other than this machine.
# Included by the top-level CMakeLists.txt; also runs alone:
#   cmake -DZV_API_BASE_URL=http://10.0.0.5:8000 -P cmake/cleartext_warning.cmake
# Plain http carries the password, the token and the WireGuard configuration in the clear: say so
# loudly unless the backend is on this machine.
if(ZV_API_BASE_URL MATCHES "^[Hh][Tt][Tt][Pp]://(\\[[^]]*\\]|[^:/?#]*)")
  string(TOLOWER "${CMAKE_MATCH_1}" zv_api_host)
  if(NOT zv_api_host MATCHES "^(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])$")
    message(WARNING "ZV_API_BASE_URL (${ZV_API_BASE_URL}) is plain http to a host that is not this "
                    "machine: passwords, tokens and WireGuard keys cross the network unencrypted. "
                    "Build with -DZV_API_BASE_URL=https://<host>[:<port>] (the WebSocket then uses wss).")
  endif()
endif()
