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
}
