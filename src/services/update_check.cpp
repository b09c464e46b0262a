/*
 * Parses the version endpoint's answer into a VersionAnswer and turns it into an UpdateResult
 * offer. requestVersion issues the GET with a platform query and leaves parsing to the caller.
 */
#include "services/update_check.h"

#include "models/json_reader.h"

namespace zv {
namespace {
const QString kVersionPath = QStringLiteral("/api/downloads/version");
} // namespace

VersionAnswer VersionAnswer::fromJson(const QVariant &data)
{
    const QVariantMap body = json::object(data, "版本信息");
    VersionAnswer answer;
    const auto remote = json::optString(body, QStringLiteral("version"));
    // Only "version" is required; without it the answer is a format error, not an empty version.
    if (!remote)
        throw json::FormatError(QStringLiteral("数据格式错误: 缺少字段 \"version\""));
    answer.version = *remote;
    // Every field is read before deciding, so a malformed answer fails either way.
    answer.downloadUrl = json::optString(body, QStringLiteral("download_url"));
    answer.releaseNotes = json::optString(body, QStringLiteral("release_notes"));
    answer.forceUpdate = json::optBool(body, QStringLiteral("force_update"));
    answer.sha256 = json::optString(body, QStringLiteral("sha256"));
    return answer;
}

UpdateResult VersionAnswer::offer(bool answeredOverHttps) const
{
    UpdateResult result;
    // offer does not compare versions itself; every result it builds reports an update.
    result.hasUpdate = true;
    result.version = version;
    result.downloadUrl = downloadUrl.value_or(QString());
    result.releaseNotes = releaseNotes.value_or(QString());
    // Absent fields become empty text and a non-forced update, while sha256 stays optional so that
    // its absence remains visible.
    result.forceUpdate = forceUpdate.value_or(false);
    result.sha256 = sha256;
    result.answeredOverHttps = answeredOverHttps;
    return result;
}

QCoro::Task<HttpResponse> requestVersion(HttpClient &client, QString platform)
{
    QueryParams query;
    query.append({QStringLiteral("platform"), platform});
    co_return co_await client.get(kVersionPath, query);
}

} // namespace zv
