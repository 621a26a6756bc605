// The run settings, filled once at start by the entry and read by every stage.
#include "updater_settings.h"

RunSettings g_settings;
