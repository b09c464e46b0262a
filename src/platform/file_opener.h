#pragma once

#include <QString>

namespace zv {

// Hands a file to the platform's default handler (installer, archive tool, disk image mounter).
// The app never runs a downloaded file itself.
class FileOpener
{
public:
    virtual ~FileOpener() = default;
    // Starts the handler; true when the platform accepted the request.
    virtual bool open(const QString &path) = 0;
};

class DesktopFileOpener : public FileOpener
{
public:
    bool open(const QString &path) override;
};

} // namespace zv
