// The run settings: filled once by the entry from the options, read by every stage.
#pragma once

// Process-wide for the life of the process. Only the entry writes them, except that
// entering the update directory sets szUpdaterPath. Texts cut longer input.
struct RunSettings {
    char szVolumePath[32];    // the staging volume; with -d the update directory to check
    char szUpdaterPath[256];  // absolute path of the update directory
    char szLangCode[8];       // picks the localized message table
    char szProgramPath[1024]; // the program path as invoked, set by -p
    bool blGroupUpdate;
    bool blNetworkInstall;    // "/initrd" is absent
    bool blSupportEmmcBoot;
};

extern RunSettings g_settings;
