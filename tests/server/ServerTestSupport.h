// What the server tests share: the registry as a set of entries, the loaded server's exports, and
// zevregsvr run as a program.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <objbase.h>

#include "support/TempRegistryRoot.h"

namespace zev::test {

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

inline std::string GuidText(REFGUID guid) {
  OLECHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return Narrow(text);
}

// Every key and value of both hives, one line each: "Key\Path" and "Key\Path [name] = data".
// Keys of HKEY_CLASSES_ROOT are named as seen from there.
inline std::set<std::string> RegistryEntries(const TempRegistryRoot& root) {
  std::set<std::string> entries;
  auto walk = [&entries](auto& self, const nlohmann::json& node, const std::string& path) -> void {
    if (node.contains("values"))
      for (const auto& [name, value] : node["values"].items())
        entries.insert(path + " [" + name + "] = " + value["data"].dump());
    if (node.contains("keys"))
      for (const auto& [name, key] : node["keys"].items()) {
        std::string below = path.empty() ? name : path + "\\" + name;
        if (below.rfind("Software\\Classes\\", 0) == 0)
          below = below.substr(17);
        entries.insert(below);
        self(self, key, below);
      }
  };
  for (const auto& hive : {root.UserHive(), root.MachineHive()}) {
    std::ifstream in(hive);
    if (in)
      walk(walk, nlohmann::json::parse(in), "");
  }
  return entries;
}

inline std::set<std::string> Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> result;
  for (const std::string& entry : a)
    if (!b.count(entry))
      result.insert(entry);
  return result;
}

struct ToolResult {
  int exitCode = -1;
  std::string output;
};

// Runs zevregsvr with `arguments` (already quoted where needed), stdout and stderr together.
inline ToolResult RunRegsvr(const std::string& arguments) {
  ToolResult result;
  FILE* pipe = popen((std::string(ZEV_REGSVR) + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe)
    return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    result.output += buffer;
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// The server library loaded for the length of a test, with its four exports.
class LoadedServer {
public:
  LoadedServer() : module_(LoadLibraryW(Wide(ZEV_SERVER_MODULE).c_str())) {
    if (!module_)
      return;
    canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module_, "DllCanUnloadNow"));
    getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
    registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllUnregisterServer"));
  }
  ~LoadedServer() {
    if (module_)
      FreeLibrary(module_);
  }
  LoadedServer(const LoadedServer&) = delete;
  LoadedServer& operator=(const LoadedServer&) = delete;

  bool Complete() const {
    return module_ && canUnloadNow && getClassObject && registerServer && unregisterServer;
  }

  LPFNCANUNLOADNOW canUnloadNow = nullptr;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  HRESULT (*registerServer)() = nullptr;
  HRESULT (*unregisterServer)() = nullptr;

private:
  HMODULE module_;
};

} // namespace zev::test
