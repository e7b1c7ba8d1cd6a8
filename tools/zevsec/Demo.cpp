/*
 * Drives one scripted session per built-in card kind and reports it as console narration or as one
 * JSON document. Run registers the libraries in a temporary registry, RunCard then takes a
 * DemoCard through its steps, and Step turns a HostError or standard exception into a failed entry
 * instead of ending the run. The JSON report is built in both modes; Say is silent in JSON mode,
 * where Run prints the report at its end instead.
 */
#include "Demo.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "DemoCard.h"
#include "HostError.h"
#include "ServerRegistration.h"
#include "sim/VirtualCard.h"

namespace zev::tools {

namespace {

// ZEV_COMPAT_ROOT points at a fresh folder while the demo runs; the folder goes afterwards.
class TemporaryRegistry {
public:
  TemporaryRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zevsec-demo-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern itself, so path_ can be taken only
    // after the call.
    if (!mkdtemp(pattern.data()))
      throw HostError::Plain("No temporary folder for the demo.");
    path_ = pattern;
    // The old value is copied before setenv, which may invalidate getenv's pointer. An unset
    // variable stays nullopt, so the destructor unsets it again rather than leaving it empty.
    if (const char* previous = std::getenv("ZEV_COMPAT_ROOT"))
      previous_ = previous;
    setenv("ZEV_COMPAT_ROOT", path_.c_str(), 1);
  }
  ~TemporaryRegistry() {
    if (previous_)
      setenv("ZEV_COMPAT_ROOT", previous_->c_str(), 1);
    else
      unsetenv("ZEV_COMPAT_ROOT");
    // With an error_code a failed deletion is reported without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryRegistry(const TemporaryRegistry&) = delete;
  TemporaryRegistry& operator=(const TemporaryRegistry&) = delete;
  const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

} // namespace

Demo::Demo(const OutputWriter& out) : out_(out), colour_(!out.IsJson() && isatty(STDOUT_FILENO) == 1) {}

void Demo::Say(const std::string& text) const {
  if (!out_.IsJson())
    std::cout << text << "\n";
}

std::string Demo::Coloured(const std::string& text, bool ok) const {
  if (!colour_)
    return text;
  return (ok ? "\033[32m" : "\033[31m") + text + "\033[0m";
}

bool Demo::Step(Json& steps, const std::string& name, const std::function<std::string()>& body) {
  Json step{{"step", name}};
  try {
    const std::string detail = body();
    step["ok"] = true;
    step["detail"] = detail;
    Say("  [" + Coloured("ok", true) + "] " + name);
    // Indents the detail line by line: "a\nb" gives start 0 and end 1, then start 2 with no
    // further break, which moves start to the size and ends the loop.
    if (!detail.empty())
      for (std::size_t start = 0; start < detail.size();) {
        const std::size_t end = detail.find('\n', start);
        Say("         " + detail.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? detail.size() : end + 1;
      }
  } catch (const HostError& error) {
    step["ok"] = false;
    step["detail"] = error.Description() + " (HRESULT " + OutputWriter::HexCode(error.Code()) + ")";
    Say("  [" + Coloured("FAILED", false) + "] " + name + ": " + step["detail"].get<std::string>());
  } catch (const std::exception& error) {
    step["ok"] = false;
    step["detail"] = error.what();
    Say("  [" + Coloured("FAILED", false) + "] " + name + ": " + error.what());
  }
  steps.push_back(step);
  return step["ok"].get<bool>();
}

int Demo::Run() {
  TemporaryRegistry registry;
  Json report{{"registry", registry.Path().string()}, {"cards", Json::array()}};
  Say("zevsec demo: a fresh virtual card of each kind, in a registry of its own (" +
      registry.Path().string() + ", removed at the end).");

  Say("\nRegistering the security module and the simulated terminal, as `zevsec register` does:");
  std::vector<std::string> libraries{"libzevsecurityicc.so", "libzevsim.so"};
  // This library is optional: it joins the list only when it can be found, so its absence does not
  // count as a failed registration.
  if (!ServerRegistration::Find("libzevbanking.so").empty())
    libraries.push_back("libzevbanking.so");
  // One failure keeps this false. It has no term of its own in the exit code: RunCard sees it at
  // the first gate and returns false for the card.
  bool registered = true;
  for (const auto& outcome : ServerRegistration::Run(libraries, false)) {
    const bool ok = SUCCEEDED(outcome.result);
    registered = registered && ok;
    Say("  [" + Coloured(ok ? "ok" : "FAILED", ok) + "] " + outcome.library + "  " +
        (outcome.path.empty() ? "not found" : outcome.path) +
        (ok ? "" : "  " + OutputWriter::HexCode(outcome.result) + " " + SystemText(outcome.result)));
  }
  report["registered"] = registered;

  std::vector<std::pair<std::string, bool>> summary;
  for (const sim::VirtualCardKind& kind : sim::BuiltInCardKinds()) {
    const std::string name = kind.name;
    const std::string image = (registry.Path() / (name + ".card.json")).string();
    Json steps = Json::array();
    Say("\n" + name + " card (" + image + ")");
    const bool ok = RunCard(kind, image, registered, steps);
    summary.emplace_back(name, ok);
    report["cards"].push_back({{"kind", name}, {"ok", ok}, {"steps", steps}});
  }

  bool all = true;
  Say("\nSummary");
  for (const auto& [name, ok] : summary) {
    all = all && ok;
    // Pads the name to ten columns, so 7 characters get 3 blanks; the unsigned subtraction needs
    // names of at most ten.
    Say("  " + name + std::string(10 - name.size(), ' ') + Coloured(ok ? "OK" : "FAILED", ok));
  }
  report["ok"] = all;
  if (out_.IsJson())
    out_.Print(report);
  return all ? 0 : 1;
}

bool Demo::RunCard(const sim::VirtualCardKind& kind, const std::string& image, bool registered, Json& steps) {
  DemoCard card(kind, image);
  bool ok = true;
  for (const DemoCard::Step& step : card.Steps()) {
    // Step stands on the right of &=, so it runs even after an earlier failure; only a gate ends
    // the card early. All steps run on the same card object, which carries their results forward.
    ok &= Step(steps, step.title, [&] { return (card.*step.run)(); });
    // The card must be there, and the module reachable, for the steps after these.
    if (step.gate && !(ok && registered))
      return false;
  }
  return ok;
}

} // namespace zev::tools
