#pragma once
// Opens the desktop's sound settings, where the user can check that the
// monitor of the output device can be recorded.
#include "Vintrel/shared/error.h"

#include <QString>

namespace vintrel {

// Starts `pavucontrol` when it is on PATH, else `gnome-control-center sound`,
// detached and without a shell; does not wait for it. Fails, with a text that
// says what to install, when neither is installed or the start fails.
Result<void> openSoundSettings();

} // namespace vintrel
