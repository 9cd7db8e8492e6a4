#pragma once
#include <QString>

namespace vintrel {

// Absolute path of the tamsel-mcp executable installed beside the application.
QString mcpServerPath();

} // namespace vintrel
