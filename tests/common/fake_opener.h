#pragma once

#include "platform/file_opener.h"

#include <QStringList>

namespace zv::test {

// Records what would have been handed to the system's opener.
class FakeOpener : public FileOpener
{
public:
    QStringList opened;
    bool open(const QString &path) override
    {
        opened << path;
        return true;
    }
};

} // namespace zv::test
