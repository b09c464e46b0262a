/*
 * Each accessor returns the member the shell set or, when it is empty, the process-wide default;
 * http() goes through apiService(), so that client's init() must already have run.
 */
#include "services/app_context.h"

#include "platform/preference_store.h"
#include "services/api_service.h"
#include "zelvory/settings.h"

namespace zv {

PreferenceStore *AppContext::prefs() const { return store ? store : PreferenceStore::instance(); }

ApiService *AppContext::apiService() const { return api ? api : ApiService::instance(); }

HttpClient *AppContext::http() const { return apiService()->httpClient(); }

QString AppContext::supportLink() const
{
    return supportGroupLink.isEmpty() ? QString::fromUtf8(settings::supportGroupLink) : supportGroupLink;
}

} // namespace zv
