/*
 * Turns a failed HRESULT into a HostError with a description, a source and a hint. Check passes
 * success through and hands a failure to FromCall, which gets the texts from TakeCallFailure and
 * then picks the hint: known descriptions first, the table by HRESULT last. The texts come from
 * the thread's COM error object, which can be taken only once, so a failure must be converted
 * right after the call that caused it, on the same thread.
 */
#include "HostError.h"

#include <oleauto.h>

#include <tuple>

#include <zev/ComPtr.h>

#include "HostBstr.h"

namespace zev::tools {

namespace {

std::string HintFor(HRESULT hr) {
  // HRESULT is a signed type and failure codes are negative, so the table compares the unsigned
  // form.
  const auto code = static_cast<std::uint32_t>(hr);
  // 0x800463C2, for example, falls in this range and gets the wrong-PIN hint; 0x800463C0 lies just
  // below it and counts as blocked.
  if (code >= 0x800463C1u && code <= 0x800463CFu)
    return "The PIN was wrong. Check it before trying again: the card blocks itself after the last try.";
  if (code == 0x800463C0u || code == 0x80046983u)
    return "The card is blocked. Only the bank can unblock it.";
  if (code == 0x8000FFFFu)
    return "Authenticate first (a command that needs the card asks for the PIN).";
  if (code == 0x80004001u)
    return "This card, key or terminal does not offer the operation.";
  if (code == 0x80070057u)
    return "Check the arguments: hex digits, lengths and key IDs (see --help).";
  if (code == 0x8010000Cu)
    return "No card in the reader: insert one, or name a card image with --card.";
  if (code == 0x8010001Du)
    return "pcscd is not running: start it (systemctl start pcscd) or use --card IMAGE.";
  if (code == 0x80100009u || code == 0x8010002Eu)
    return "The reader is unknown: `zevsec readers` lists the readers pcscd sees.";
  if (code == 0x8010006Fu)
    return "A transport PIN was entered or the entry timed out; authenticate again.";
  if (code == 0x80040154u || code == 0x800401F3u)
    return "The component is not registered: run `zevsec register`.";
  if (code == 0x8010000Bu)
    return "Another program holds the card (another zevsec, zevsim serve, or a banking program such as "
           "GnuCash while its online-banking assistant is open); wait for it to finish or close it.";
  if (code == 0x80070005u)
    return "Check the permissions of the file named above and of its folder.";
  return "See the description above.";
}

std::string Trimmed(std::string text) {
  // System messages usually end in a line break, which would split the printed line; a trailing
  // break would also defeat the exact comparisons in FromCall.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

} // namespace

// The base class is initialised first and copies description, so description_ can move from the
// parameter afterwards; what() and description_ hold the same text.
HostError::HostError(HRESULT hr, std::string description, std::string source, std::string hint)
    : std::runtime_error(description), hr_(hr), description_(std::move(description)),
      source_(std::move(source)), hint_(std::move(hint)) {}

HostError HostError::FromCall(HRESULT hr, const std::string& operation) {
  // Where the error object named no source, the returns below put the operation's name in its
  // place.
  const auto [description, source] = TakeCallFailure(hr, operation);
  // The ZKA kind names a missing bank key in English; it is a key this run has not been given.
  for (const auto& [text, german, option] :
       {std::tuple{"Missing BankSignatureKey", "Der Signierschlüssel der Bank (145) fehlt in dieser Sitzung.",
                   "verify"},
        std::tuple{"Missing BankCipherKey", "Der Chiffrierschlüssel der Bank (150) fehlt in dieser Sitzung.",
                   "encrypt"}})
    if (description == text)
      return HostError(
          hr, german, source.empty() ? operation : source,
          std::string("A ZKA card keeps the bank keys for one run only: give the key with `zevsec ") +
              option +
              " --bank-key MODULUS ...`; other cards keep keys imported with import-key "
              "(`zevsec info` shows the card kind).");
  // rfind from position 0 tests for a prefix, so text after these words does not matter; the next
  // test accepts its words anywhere.
  if (description.rfind("Das Kartenabbild kann nicht geöffnet werden", 0) == 0)
    return HostError(hr, description, source.empty() ? operation : source,
                     "Check the path given to --card; `zevsim new --kind orlanet|gd|zka IMAGE` makes a card "
                     "image.");
  if (description.find("nicht personalisiert") != std::string::npos)
    return HostError(hr, description, source.empty() ? operation : source,
                     "The card has no contact to open by default (an Orlanet card takes only one with "
                     "communications service 2); choose one with --contact N: `zevsec --contact 1 contacts` "
                     "lists the slots.");
  return HostError(hr, description, source.empty() ? operation : source, HintFor(hr));
}

HostError HostError::Plain(std::string description, std::string hint) {
  return HostError(E_FAIL, std::move(description), "zevsec", std::move(hint));
}

CallFailure TakeCallFailure(HRESULT hr, const std::string& operation) {
  CallFailure failure;
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the object and clears it for the thread. With none set it returns
  // S_FALSE, and both texts stay empty.
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    HostBstr text;
    if (SUCCEEDED(info->GetDescription(text.Put())))
      failure.description = Trimmed(text.ToUtf8());
    HostBstr from;
    if (SUCCEEDED(info->GetSource(from.Put())))
      failure.source = from.ToUtf8();
  }
  // The system's text stands in for a missing description, and the operation's name with "failed"
  // for a missing system text. So the description is never empty, though the source may be.
  if (failure.description.empty())
    failure.description = SystemText(hr);
  if (failure.description.empty())
    failure.description = operation + " failed";
  return failure;
}

HRESULT Check(HRESULT hr, const std::string& operation) {
  if (FAILED(hr))
    throw HostError::FromCall(hr, operation);
  // Success codes other than S_OK, such as S_FALSE, come back to the caller, who may need to tell
  // them apart.
  return hr;
}

std::string SystemText(HRESULT hr) {
  LPWSTR buffer = nullptr;
  // ALLOCATE_BUFFER makes the function store a pointer to a buffer of its own, hence the cast of
  // &buffer. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are
  // passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer ? Utf8(buffer, n) : std::string();
  // The buffer belongs to the caller and is freed once its text has been copied. A code without a
  // system text gives an empty string, which TakeCallFailure tests for.
  if (buffer)
    LocalFree(buffer);
  return Trimmed(text);
}

} // namespace zev::tools
