// A full session (Authenticate, the contact XML, one signature) through pcscd and the vpcd reader
// against the same session on the in-process simulated terminal with a copy of the same card
// image, side by side. Run under tests/e2e/run-e2e.sh, which serves the card and names the reader
// and the image (see README.md). Prints the APDUs per session and the ratio of the times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "siblings/banking/PcscApi.h"
#include "siblings/banking/PcscTerminal.h"
#include "sim/SimulatedTerminal.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

BSTR Text(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

struct Side {
  const char* name;
  zev::ComPtr<IZEVCardTerminal> terminal;
  std::ostringstream trace;
  double seconds = 0;
  long sessions = 0;
};

// One session; false when a call failed.
bool Session(IZEVCardTerminal* terminal) {
  zev::ComPtr<IZEVSecurity4> security;
  if (FAILED(CoCreateInstance(CLSID_ZEVSecurityICC, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4,
                              security.PutVoid())))
    return false;
  zev::ComPtr<IZEVSecurityCardTerminal> slot;
  if (FAILED(security.As(IID_IZEVSecurityCardTerminal, slot)) || FAILED(slot->put_CardTerminal(terminal)))
    return false;
  BSTR id = Text(u"1"), pin = Text(u"123456"), xmlName = Text(u"XML"),
       digest = Text(u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  BSTR xml = nullptr, signature = nullptr;
  bool good = security->Authenticate(id, pin) == S_OK && security->get_Parameter(xmlName, &xml) == S_OK &&
              security->SignMessageDigest(129, digest, &signature) == S_OK;
  for (BSTR b : {id, pin, xmlName, digest, xml, signature})
    SysFreeString(b);
  return good;
}

bool RegisterModule() {
  std::string library = ZEV_MODULE_LIBRARY;
  std::u16string path(library.begin(), library.end());
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module)
    return false;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  return reg && SUCCEEDED(reg());
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string reader = Env("ZEV_E2E_READER");
  std::string image = Env("ZEV_E2E_IMAGE");
  if (reader.empty() || image.empty()) {
    std::cerr << "run under tests/e2e/run-e2e.sh (see bench/README.md)\n";
    return 2;
  }
  char folder[] = "/tmp/zev-bench.XXXXXX";
  if (!mkdtemp(folder))
    return 1;
  setenv("ZEV_COMPAT_ROOT", folder, 1);
  std::string copy = std::string(folder) + "/card.json";
  std::filesystem::copy_file(image, copy);

  CoInitialize(nullptr);
  int status = 0;
  {
    if (!RegisterModule()) {
      std::cerr << "cannot register " << ZEV_MODULE_LIBRARY << "\n";
      return 1;
    }
    auto pcsc = zev::banking::PcscTerminal::Create(zev::banking::PcscApi::System());
    std::u16string name(reader.begin(), reader.end());
    BSTR n = Text(u"CardReader"), v = Text(name);
    pcsc->put_CardTerminalParameter(n, v);
    SysFreeString(n);
    SysFreeString(v);
    auto simulated = zev::sim::SimulatedTerminal::Create();
    simulated->InsertCardImage(copy);

    Side sides[2] = {{"pcscd + vpcd", zev::ComPtr<IZEVCardTerminal>(pcsc.Get()), {}, 0, 0},
                     {"simulated terminal", zev::ComPtr<IZEVCardTerminal>(simulated.Get()), {}, 0, 0}};
    // One session each first, to count its APDUs and warm up.
    pcsc->SetTrace(&sides[0].trace);
    simulated->SetTrace(&sides[1].trace);
    long apdus[2] = {};
    for (int s = 0; s < 2; ++s) {
      if (!Session(sides[s].terminal.Get())) {
        std::cerr << "session on the " << sides[s].name << " failed\n";
        status = 1;
      }
      std::string text = sides[s].trace.str();
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("> ", 0) == 0)
          ++apdus[s];
    }
    pcsc->SetTrace(nullptr);
    simulated->SetTrace(nullptr);

    for (int round = 0; round < rounds && status == 0; ++round) {
      for (int k = 0; k < 2; ++k) {
        Side& side = sides[(round + k) % 2];
        auto start = Clock::now();
        if (!Session(side.terminal.Get()))
          status = 1;
        side.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++side.sessions;
      }
    }
    for (int s = 0; s < 2; ++s)
      std::printf("%-20s %3ld APDUs per session  %8.2f ms per session\n", sides[s].name, apdus[s],
                  1000 * sides[s].seconds / std::max(1L, sides[s].sessions));
    if (sides[1].seconds > 0)
      std::printf("ratio pcscd / simulated: %.1f (%d rounds)\n",
                  (sides[0].seconds / sides[0].sessions) / (sides[1].seconds / sides[1].sessions), rounds);
  }
  CoUninitialize();
  std::filesystem::remove_all(folder);
  return status;
}
