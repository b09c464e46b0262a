#pragma once

#include "services/http_client.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace zv {

// The outcome of a version check that reached the server.
struct UpdateResult
{
    bool hasUpdate = false;
    std::optional<QString> version;     // set only with an update
    std::optional<QString> downloadUrl; // set only with an update ("" when the server sent none)
    QString releaseNotes;
    bool forceUpdate = false;
    std::optional<QString> sha256; // hex digest of the package, when the server publishes one
    // The version answer came over https: a plain-http package address is then refused.
    bool answeredOverHttps = false;
};

// The version endpoint's answer, every field read and type-checked.
struct VersionAnswer
{
    QString version;
    std::optional<QString> downloadUrl;
    std::optional<QString> releaseNotes;
    std::optional<bool> forceUpdate;
    std::optional<QString> sha256;

    // Throws json::FormatError for a body that is not an object, a missing or non-text
    // "version", or an optional field of the wrong type.
    static VersionAnswer fromJson(const QVariant &body);
    // The result that offers this version.
    UpdateResult offer(bool answeredOverHttps) const;
};

// GET <api>/api/downloads/version?platform=<platform> on `client` (no authorization header).
QCoro::Task<HttpResponse> requestVersion(HttpClient &client, QString platform);

} // namespace zv
