#pragma once
// The user's Trash as freedesktop.org lays it out for every desktop:
// $XDG_DATA_HOME/Trash/files holds the item, Trash/info its .trashinfo, so
// any file manager can show it and put it back.
#include "Vintrel/shared/error.h"

#include <QString>

namespace vintrel {

// Moves a file or a whole folder into the home Trash; gives the path it now
// has there. The item must be on the same file system as the Trash (it is
// renamed, never copied); otherwise, or when the Trash cannot be made, nothing
// moves and the error says why.
Result<QString> moveToTrash(const QString &path);

} // namespace vintrel
