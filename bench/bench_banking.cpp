// A full session (Authenticate, the contact XML, one signature) through the module, the PC/SC
// terminal of libzevbanking, pcscd and the vpcd reader, against two baselines run side by side:
// the same card calls recorded from a session and played again straight on pcsc-lite (what the
// traffic costs without our stack), and the session on the in-process simulated terminal with a
// copy of the same card image (what the card's own work costs). Run under tests/e2e/run-e2e.sh,
// which serves the card and names the reader and the image (see README.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "PcscRecorder.h"
#include "RawReplay.h"
#include "terminals/pcsc/PcscApi.h"
#include "terminals/pcsc/PcscTerminal.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using zev::bench::OperationTimes;
using zev::bench::PcscRecorder;
using zev::bench::PcscScript;
using zev::bench::PcscStep;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

BSTR Text(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The interface's names are ASCII: one UTF-16 unit per character.
BSTR Name(std::string_view ascii) {
  return Text(std::u16string(ascii.begin(), ascii.end()));
}

// Runs one module call, timed under its name; the recorder, if any, labels its PC/SC calls with it.
template <typename Call>
bool Timed(const char* operation, OperationTimes& times, PcscRecorder* recorder, Call call) {
  if (recorder)
    recorder->SetOperation(operation);
  auto start = Clock::now();
  bool good = call();
  times.Add(operation, std::chrono::duration<double>(Clock::now() - start).count());
  return good;
}

// One session; false when a call failed.
bool Session(IZEVCardTerminal* terminal, OperationTimes& times, PcscRecorder* recorder) {
  BSTR id = Text(u"1"), pin = Text(u"123456"), xmlName = Name(kParameterXml),
       digest = Text(u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  BSTR xml = nullptr, signature = nullptr;
  zev::ComPtr<IZEVSecurity4> security;
  bool good = Timed("open", times, recorder, [&] {
    zev::ComPtr<IZEVSecurityCardTerminal> slot;
    return SUCCEEDED(CoCreateInstance(CLSID_ZEVSecurityICC, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4,
                                      security.PutVoid())) &&
           SUCCEEDED(security.As(IID_IZEVSecurityCardTerminal, slot)) &&
           SUCCEEDED(slot->put_CardTerminal(terminal));
  });
  good =
      good && Timed("authenticate", times, recorder, [&] { return security->Authenticate(id, pin) == S_OK; });
  good = good && Timed("read contacts", times, recorder,
                       [&] { return security->get_Parameter(xmlName, &xml) == S_OK; });
  good = good && Timed("sign", times, recorder, [&] {
           return security->SignMessageDigest(kKeyCustomerSignature, digest, &signature) == S_OK;
         });
  // A host that hands the module its terminal gives the card back itself.
  bool ejected = Timed("close", times, recorder, [&] {
    security = {};
    return terminal->EjectICC() == S_OK;
  });
  for (BSTR b : {id, pin, xmlName, digest, xml, signature})
    SysFreeString(b);
  return good && ejected;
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

// Steps of the operation ("" for all), only the transmits or all calls.
long Count(const PcscScript& script, const std::string& operation, bool transmitsOnly) {
  return std::count_if(script.steps.begin(), script.steps.end(), [&](const PcscStep& step) {
    return (!transmitsOnly || step.call == PcscStep::Call::kTransmit) &&
           (operation.empty() || step.operation == operation);
  });
}

double CpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double Seconds(const OperationTimes& times, const std::string& operation) {
  auto at = std::find(times.operations.begin(), times.operations.end(), operation);
  return at == times.operations.end() ? 0 : times.seconds[at - times.operations.begin()];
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
  std::string card = Env("ZEV_E2E_CARD");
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
    auto recorder = std::make_shared<PcscRecorder>(zev::banking::PcscApi::System());
    auto pcsc = zev::banking::PcscTerminal::Create(recorder);
    pcsc->SetConfiguredReader(reader);
    auto simulated = zev::sim::SimulatedTerminal::Create();
    simulated->InsertCardImage(copy);

    // A first session on each terminal warms up (and asks the reader for its features once); the
    // second one through pcscd is recorded.
    PcscScript script;
    zev::bench::RawReplay raw;
    OperationTimes unused;
    bool good = Session(pcsc.Get(), unused, nullptr) && Session(simulated.Get(), unused, nullptr);
    recorder->Record(&script);
    good = good && Session(pcsc.Get(), unused, recorder.get());
    recorder->Record(nullptr);
    std::string error;
    good = good && raw.Play(script, unused, error);
    if (!good) {
      std::cerr << "the first sessions failed" << (error.empty() ? "" : ": " + error) << "\n";
      status = 1;
    }

    OperationTimes module, replayed, sim;
    std::vector<double> ratios;
    double cpu[2] = {};
    for (int round = 0; round < rounds && status == 0; ++round) {
      OperationTimes m, r;
      for (int k = 0; k < 2 && status == 0; ++k) {
        bool moduleSide = (round + k) % 2 == 0;
        double cpuStart = CpuSeconds();
        bool ok = moduleSide ? Session(pcsc.Get(), m, nullptr) : raw.Play(script, r, error);
        cpu[moduleSide ? 0 : 1] += CpuSeconds() - cpuStart;
        if (!ok) {
          std::cerr << "round " << round << " failed" << (error.empty() ? "" : ": " + error) << "\n";
          status = 1;
        }
      }
      if (status == 0 && !Session(simulated.Get(), sim, nullptr)) {
        std::cerr << "round " << round << " failed on the simulated terminal\n";
        status = 1;
      }
      for (std::size_t i = 0; i < m.operations.size(); ++i)
        module.Add(m.operations[i], m.seconds[i]);
      for (std::size_t i = 0; i < r.operations.size(); ++i)
        replayed.Add(r.operations[i], r.seconds[i]);
      if (r.Total() > 0)
        ratios.push_back(m.Total() / r.Total());
    }
    if (status == 0 && !ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      std::printf("card %s, reader \"%s\", %d rounds\n", card.empty() ? "--kind orlanet" : card.c_str(),
                  reader.c_str(), rounds);
      std::printf("%-14s %6s %6s %12s %12s %8s\n", "operation", "APDUs", "calls", "module ms", "raw ms",
                  "ratio");
      auto row = [&](const std::string& name, const std::string& operation, double m, double r) {
        char ratio[16] = "-";
        if (r > 0)
          std::snprintf(ratio, sizeof ratio, "%.3f", m / r);
        std::printf("%-14s %6ld %6ld %12.2f %12.2f %8s\n", name.c_str(), Count(script, operation, true),
                    Count(script, operation, false), 1000 * m / rounds, 1000 * r / rounds, ratio);
      };
      for (const std::string& operation : module.operations)
        row(operation, operation, Seconds(module, operation), Seconds(replayed, operation));
      row("session", "", module.Total(), replayed.Total());
      std::printf("ratio module session / raw replay: min %.3f  median %.3f  max %.3f\n", ratios.front(),
                  ratios[ratios.size() / 2], ratios.back());
      std::printf("CPU time of this process per session: module %.3f ms, raw replay %.3f ms\n",
                  1000 * cpu[0] / rounds, 1000 * cpu[1] / rounds);
      std::printf("simulated terminal: %.2f ms per session; module through pcscd / simulated: %.1f\n",
                  1000 * sim.Total() / rounds, module.Total() / sim.Total());
      std::printf("PC/SC calls of the module not replayed (reader lookups, waits): %ld per session\n",
                  recorder->Skipped());
    }
  }
  CoUninitialize();
  std::filesystem::remove_all(folder);
  return status;
}
