// Which files a process may trust with its privileges. A process running as root or setuid/setgid
// takes no file location from its environment, and loads no code a non-root user could replace.
#pragma once

#include "base.h"

extern "C" {
// Whether the process runs as root or with changed privileges (the kernel's AT_SECURE).
BOOL ZevIsPrivilegedProcess(void);

// Whether only root can change or replace the file at the absolute `path`: it and every folder
// on the way to it, before and after resolving links, belong to root and nobody else may write
// to them.
BOOL ZevOnlyRootCanReplace(const char* path);

// The folder of the user's (`machine` FALSE) or the machine's settings files, the hives and the
// files kept beside them, by the rules of the hives: a privileged process takes its home from the
// user database and ZEV_COMPAT_ROOT only when root alone can change that folder. Writes the path
// and its terminating zero to `buffer` and returns its length; 0 when there is no such folder for
// this process or the path does not fit in `size` bytes.
DWORD ZevSettingsFolder(BOOL machine, char* buffer, DWORD size);
}
