#pragma once
#include "error.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace vintrel {

// Writes the whole file through a temporary file renamed into place, so a
// crash or a full disk never leaves a torn file behind. The error's message
// is the system's reason.
Result<void> writeFileAtomically(const QString &path, const QByteArray &data);

// Whole file as UTF-8; absent when missing, unreadable or not valid UTF-8.
std::optional<QString> readUtf8File(const QString &path);

// A file or folder name that may be joined to a folder: not empty, not "." or
// "..", no "/" and no NUL.
bool isSafeFileName(const QString &name);

} // namespace vintrel
