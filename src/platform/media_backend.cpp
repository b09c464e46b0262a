#include "platform/media_backend.h"

#include <QCoreApplication>
#include <QLibrary>

namespace zv {

std::unique_ptr<MediaBackend> MediaBackend::create(Events events, QString *error)
{
    // Loaded once and kept: the multimedia libraries initialise once per process.
    static ZvCreateMediaBackend *factory = nullptr;
    if (!factory) {
        // Beside the executable's directory, as installed (bin/ and lib/zelvory/) and as built.
        QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/../" ZV_MEDIA_PLUGIN));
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
