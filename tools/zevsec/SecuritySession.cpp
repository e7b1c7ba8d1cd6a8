#include "SecuritySession.h"

#include <CLI/CLI.hpp>

#include "OutputWriter.h"
#include "client/HostError.h"

namespace zev::tools {

using client::Check;
using client::HostError;

namespace {

client::TerminalChoice ChoiceOf(const SessionOptions& options) {
  return {.reader = options.reader,
          .cardImage = options.cardImage,
          .trace = options.trace,
          .imageWait = options.imageWait,
          .keypadConsole = options.keypad && !options.cardImage.empty()};
}

} // namespace

SecuritySession::SecuritySession(const SessionOptions& options)
    : client::ModuleSession(ChoiceOf(options)), options_(options), pins_(options.pinStdin) {}

void SecuritySession::Authenticate() {
  if (!options_.keypad)
    return AuthenticateWith(pins_.Read("PIN: "));
  const HRESULT hr = Check(TryAuthenticateUI(options_.contact), "AuthenticateUI");
  if (hr == S_FALSE)
    throw Declined("cancelled", "The PIN entry on the reader was cancelled.",
                   "Type the PIN on the reader's keypad when it asks for it.");
}

void SecuritySession::AuthenticateWith(const crypto::SecureString& pin) {
  const HRESULT result = TryAuthenticate(options_.contact, pin);
  CheckContactInRange(result, pin);
  const HRESULT hr = Check(result, "Authenticate");
  if (hr == S_FALSE)
    throw Declined("PIN refused", "The card did not take the PIN.",
                   "Check the PIN; on the reader keypad the entry may have been cancelled.");
}

void SecuritySession::CheckContactInRange(HRESULT result, const crypto::SecureString& pin) {
  if (options_.contact.empty())
    return;
  const long wanted = std::stol(options_.contact);
  auto refuse = [&](const std::string& capacity) {
    throw CLI::ValidationError("--contact", options_.contact +
                                                " is not a contact slot of this card; its slots are 1 to " +
                                                capacity + " (`zevsec contacts` lists them)");
  };
  if (SUCCEEDED(result)) {
    const std::string capacity = ParameterText(kParameterContactCapacity);
    if (!capacity.empty() && wanted > std::stol(capacity))
      refuse(capacity);
    return;
  }
  // The kinds refuse a slot they do not have with these codes, after the PIN was accepted; a
  // refused PIN never gets here, so the second authentication costs no try.
  const auto code = static_cast<std::uint32_t>(result);
  if (result != E_INVALIDARG && code != 0x80046A83u && code != 0x80046A82u)
    return;
  const HostError original = HostError::FromCall(result, "Authenticate");
  ReattachTerminal();
  if (TryAuthenticate({}, pin) == S_OK) {
    const std::string capacity = ParameterText(kParameterContactCapacity);
    if (!capacity.empty() && wanted > std::stol(capacity))
      refuse(capacity);
  }
  throw original;
}

void SecuritySession::ChangePinOnReader() {
  if (!ChangePin(nullptr))
    throw Declined("cancelled", "The PIN change on the reader was cancelled.",
                   "The PIN is unchanged; start again and type both PINs on the reader.");
}

} // namespace zev::tools
