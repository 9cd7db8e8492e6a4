// Gives the Notifier interface its meta-object (moc runs on notifier.h through this file).
#include "notifier.h"
