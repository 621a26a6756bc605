// Internals shared by the process operations.
#pragma once

// Switches the calling process to the credentials of the owner of the
// executable at szPath. Returns 0, or -1 after logging why (authorization facility).
int KLIBIProcSwitchOwnerCredentials(const char *szPath);

// Waits for a child, retrying while interrupted. Returns what waitpid returned.
int KLIBIProcWait(int pid, int *pStatus);

// Puts "/dev/null" on descriptor fd (0, 1 or 2). Async-signal-safe.
void KLIBIProcNullOnto(int fd);
