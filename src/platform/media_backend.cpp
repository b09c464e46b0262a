#include "platform/media_backend.h"

#include <QCoreApplication>
#include <QLibrary>

namespace zv {

namespace {
// Loaded once and kept: the multimedia libraries initialise once per process.
ZvCreateMediaBackend *g_factory = nullptr;
QString g_pluginPath;
} // namespace

void MediaBackend::setPluginPath(const QString &path)
{
    g_pluginPath = path;
    g_factory = nullptr;
}

std::unique_ptr<MediaBackend> MediaBackend::create(Events events, QString *error)
{
    ZvCreateMediaBackend *&factory = g_factory;
    if (!factory) {
        // Beside the executable's directory, as installed (bin/ and lib/zelvory/) and as built.
        QLibrary library(!g_pluginPath.isEmpty() ? g_pluginPath
                                                 : QCoreApplication::applicationDirPath() + QStringLiteral("/../" ZV_MEDIA_PLUGIN));
        factory = reinterpret_cast<ZvCreateMediaBackend *>(library.resolve("zelvory_create_media_backend"));
        if (!factory) {
            if (error)
                *error = library.errorString();
            return nullptr;
        }
    }
    return std::unique_ptr<MediaBackend>(factory(&events));
}

} // namespace zv
