#include "terminals/sim/SimulatedTerminalServer.h"

#include <stdexcept>
#include <string>

#include <windows.h>

#include <olectl.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace zev::sim {

namespace {

// The card image a new terminal starts with, for hosts that cannot set parameters (scripts):
// the user's "CardImage" setting (UTF-8); "" when there is none.
std::string DefaultCardImage() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, OLESTR("SOFTWARE\\Sorvent\\ZEVSim"), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return {};
  OLECHAR path[4096] = {};
  DWORD type = REG_NONE;
  // One character is held back, so the zero-filled buffer stays terminated even if the stored
  // string is not. A value of more than 4095 characters fails the query and counts as no setting.
  DWORD size = sizeof path - sizeof(OLECHAR);
  const LSTATUS status =
      RegQueryValueExW(key, OLESTR("CardImage"), nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  const OleString value(path, size / sizeof(OLECHAR));
  // The size counts the stored terminator too: "abc" with its terminator is 8 bytes, so value has
  // 4 characters and this cut leaves 3.
  const OleString text = value.substr(0, value.find(OLESTR('\0')));
  const int length = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  // An empty setting also ends here, because the conversion answers a length of 0 with 0.
  if (n <= 0)
    return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

HRESULT CreateTerminal(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer)
    return CLASS_E_NOAGGREGATION;
  // No C++ exception may cross the COM boundary: a runtime_error becomes E_FAIL, anything else
  // E_OUTOFMEMORY.
  try {
    ComPtr<SimulatedTerminal> terminal = SimulatedTerminal::Create();
    if (const std::string image = DefaultCardImage(); !image.empty())
      terminal->InsertCardImage(image);
    return terminal->QueryInterface(riid, ppv);
  } catch (const std::runtime_error&) {
    return E_FAIL;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

} // namespace

server::SiblingServer& SimulatedTerminalServer() {
  static server::SiblingServer server(
      {CLSID_ZEVSimTerminal, OLESTR("Sorvent.ZEVSimTerminal.1"), nullptr, OLESTR("Apartment")},
      OLESTR("ZEVSim Terminal"), &CreateTerminal, reinterpret_cast<const void*>(&CreateTerminal));
  return server;
}

} // namespace zev::sim

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return zev::sim::SimulatedTerminalServer().GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
  return zev::sim::SimulatedTerminalServer().CanUnloadNow();
}

STDAPI DllRegisterServer() {
  return zev::sim::SimulatedTerminalServer().Register();
}

STDAPI DllUnregisterServer() {
  return zev::sim::SimulatedTerminalServer().Unregister();
}
