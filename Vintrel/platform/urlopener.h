#pragma once
// Hands a URL to the desktop (mail program, browser) through xdg-open.
#include <QUrl>

namespace vintrel {

// Starts `xdg-open` (found on PATH) with the fully encoded URL as its one
// argument and does not wait for it. False when the URL is empty or invalid
// or the program could not be started.
bool openUrl(const QUrl &url);

} // namespace vintrel
