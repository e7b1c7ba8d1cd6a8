// A CardChannel over a ScriptedTerminal, so a card kind can be driven without the module object.
#pragma once

#include "cards/CardChannel.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"
#include "support/ScriptedTerminal.h"

namespace zev::test {

class ScriptedChannel final : public cards::CardChannel {
public:
  ScriptedChannel() : terminal_(ScriptedTerminal::Create()) {}
  ScriptedChannel(const ScriptedChannel&) = delete;
  ScriptedChannel& operator=(const ScriptedChannel&) = delete;

  ScriptedTerminal& Script() { return *terminal_.Get(); }
  // Afterwards Terminal() fails as the module object's does without a terminal.
  void DropTerminal() { terminal_.Reset(); }

  IZEVCardTerminal& Terminal() override {
    if (!terminal_)
      throw svCOM::Error(E_UNEXPECTED, msg::kCardError);
    return *terminal_.Get();
  }

private:
  ComPtr<ScriptedTerminal> terminal_;
};

} // namespace zev::test
