// Which library the registry names as a class's in-process server.
#pragma once

#include <string>

#include <windows.h>

namespace zev::client {

// The InprocServer32 path of the class below root's key `classes` ("" for HKEY_CLASSES_ROOT,
// "Software\\Classes\\" for one hive's own classes); "" when none is registered.
std::string RegisteredServer(HKEY root, const std::string& classes, const CLSID& clsid);

} // namespace zev::client
