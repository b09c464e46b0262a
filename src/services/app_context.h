#pragma once

#include <QString>

namespace zv {

class ApiService;
class HttpClient;
class PreferenceStore;
class WireGuardTunnel;

// What the shell builds once and hands to everything it creates; a test builds its own. Empty
// members fall back to the process-wide objects, and that choice is made here only. "Now" and
// console lines stay process-wide (Clock, consoleLine): both are already settable by tests.
struct AppContext
{
    PreferenceStore *store = nullptr;   // preferences and credentials
    ApiService *api = nullptr;          // the backend client; its HTTP client carries the token
    WireGuardTunnel *tunnel = nullptr;  // empty: the configured backend
    QString supportGroupLink = {};      // empty: the deployment setting

    PreferenceStore *prefs() const;
    ApiService *apiService() const;
    // The backend's HTTP client (the API client must have been initialised).
    HttpClient *http() const;
    QString supportLink() const;
};

} // namespace zv
