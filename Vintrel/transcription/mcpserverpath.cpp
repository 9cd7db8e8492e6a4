#include "mcpserverpath.h"

#include <QCoreApplication>

namespace vintrel {

QString mcpServerPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tamsel-mcp");
}

} // namespace vintrel
