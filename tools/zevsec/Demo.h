// `zevsec demo`: a narrated session on a fresh virtual card of each kind, in a registry of its own
// that is removed afterwards. Ends with one summary line per card kind.
#pragma once

#include <functional>
#include <string>

#include "OutputWriter.h"
#include "sim/VirtualCard.h"

namespace zev::tools {

class Demo {
public:
  explicit Demo(const OutputWriter& out);
  // 0 when every step on every card kind passed, 1 otherwise.
  int Run();

private:
  bool RunCard(const sim::VirtualCardKind& kind, const std::string& image, bool registered, Json& steps);
  bool Step(Json& steps, const std::string& name, const std::function<std::string()>& body);
  void Say(const std::string& text) const;
  std::string Coloured(const std::string& text, bool ok) const;

  const OutputWriter& out_;
  bool colour_;
};

} // namespace zev::tools
