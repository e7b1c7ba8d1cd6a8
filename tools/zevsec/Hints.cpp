/*
 * Turns a HostError and the context of the command into advice for the user and, for a few errors,
 * a clearer description. HintFor prefers the hint an error carries itself and otherwise takes the
 * first fitting row of kHints; DescriptionFor works independently and returns the error's own text
 * unless one of its cases applies. Both only read their arguments and keep no state, so they can
 * be called in either order.
 */
#include "Hints.h"

#include "client/HResultCause.h"

namespace zev::tools {

namespace {

using client::Cause;

// The test is a plain function pointer, so a row's lambda cannot capture anything and must take
// all it needs from the error and the context. This also lets the table be constexpr.
struct HintRow {
  bool (*fits)(const HostError& error, const HintContext& context);
  const char* hint;
};

// An exact, case-sensitive substring match: a row that uses it stops fitting as soon as the
// module's wording changes.
bool Has(const HostError& error, const char* text) {
  return error.Description().find(text) != std::string::npos;
}

bool Is(const HostError& error, Cause cause) {
  return client::CauseOf(error.Code()) == cause;
}

// A code that reports zero tries left counts as blocked even when its cause is not CardBlocked.
bool Blocked(const HostError& error) {
  return Is(error, Cause::CardBlocked) || client::PinTriesLeft(error.Code()) == 0;
}

// Message 10 of the module: the operation's key is not on the card.
constexpr const char* kKeyMissing = "Der benötigte kryptographische Schlüssel liegt nicht vor.";

// Order matters, because the first fitting row wins and several rows overlap. The blocked rows
// stand before the wrong-PIN row, so that nobody is told to try again on a blocked card, and the
// virtual card's row stands before the general one. Rows that depend on a command or on the
// context come before broader rows for the same error.
constexpr HintRow kHints[] = {
    {[](const HostError& e, const HintContext& c) { return Blocked(e) && c.virtualCard; },
     "The virtual card is blocked: `zevsim unblock IMAGE` resets its PIN's retry counter."},
    {[](const HostError& e, const HintContext&) { return Blocked(e); },
     "The card is blocked. Only the bank can unblock it."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::WrongPin); },
     "The PIN was wrong. Check it before trying again: the card blocks itself after the last try."},
    {[](const HostError& e, const HintContext&) {
       // These two texts name the missing field, so they need no check of the command;
       // DescriptionFor rewrites the same two for display.
       return Has(e, "Missing BankSignatureKey") || Has(e, "Missing BankCipherKey");
     },
     "A ZKA card keeps the bank keys for one run only: give the key with --bank-key MODULUS to the "
     "command that uses it; other cards keep keys imported with `zevsec import-key`."},
    {[](const HostError& e, const HintContext& c) {
       // The message is the same for any missing key, and only for these two commands does it mean
       // a bank key. With another command, such as one that signs, this row fails and the next
       // gives the general advice.
       return Has(e, kKeyMissing) && (c.command == "verify" || c.command == "encrypt");
     },
     "The card has no bank key for this: import it once with `zevsec import-key 145|150 --number N "
     "--version V MODULUS` (145 verifies, 150 encrypts)."},
    {[](const HostError& e, const HintContext&) { return Has(e, kKeyMissing); },
     "The card has no such key: `zevsec keys` shows which keys the card holds."},
    {[](const HostError& e, const HintContext&) {
       // The umlaut is compared byte by byte, so this source and the module's description must use
       // the same encoding.
       return Has(e, "Das Kartenabbild kann nicht geöffnet werden");
     },
     "Check the path given to --card; `zevsim new --kind orlanet|gd|zka IMAGE` makes a card image."},
    {[](const HostError& e, const HintContext&) { return Has(e, "nicht personalisiert"); },
     "The card has no contact to open by default (an Orlanet card takes only one with communications "
     "service 2); choose one with --contact N: `zevsec --contact 1 contacts` lists the slots."},
    {[](const HostError& e, const HintContext&) { return Has(e, "gibt es nicht mehr"); },
     "Run `zevsec unregister` to remove that registration (then, where one exists, the machine's is "
     "used), or `zevsec register` from the build or installation whose libraries you want to use."},
    {[](const HostError& e, const HintContext& c) {
       // E_FAIL says little by itself, so it is tied to import-key; without that condition
       // unrelated failures would get advice about key lengths.
       return c.command == "import-key" && (e.Code() == E_FAIL || Is(e, Cause::CardStatus));
     },
     "The card refused the bank key: check the modulus' length (GD cards take bank keys of 768 bits, "
     "Orlanet cards of 768 to 1024 bits, ZKA cards of 1024 bits or more)."},
    {[](const HostError& e, const HintContext& c) {
       // Must stay above the next row, which matches the same "Registration failed" text without
       // looking at root. It also takes access errors during registration before the general file
       // permission row at the end can.
       return c.command == "register" && c.root &&
              (Is(e, Cause::AccessDenied) || Has(e, "Registration failed"));
     },
     "As root the module loads only libraries in folders no other user can change, which a build tree "
     "usually is not: install with `sudo cmake --install build/default` and register the installed copy "
     "(`/usr/local/bin/zevsec register`)."},
    {[](const HostError& e, const HintContext& c) {
       // Root has been dealt with by the row above, so this advice reaches other users only.
       return c.command == "register" && Has(e, "Registration failed");
     },
     "The libraries are looked up in ../lib beside the zevsec binary; build them first."},
    {[](const HostError& e, const HintContext& c) { return Is(e, Cause::KeypadEntryFailed) && c.keypad; },
     "The PIN was not taken on the keypad: the entry was cancelled or timed out, or a transport PIN was "
     "entered; start again and type the PIN on the keypad."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::KeypadEntryFailed); },
     "A transport PIN was entered or the entry timed out; authenticate again."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::NotAuthenticated); },
     "Authenticate first (a command that needs the card asks for the PIN)."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::NotOffered); },
     "This card, key or terminal does not offer the operation."},
    {[](const HostError& e, const HintContext& c) {
       // The cast is needed because the literal is unsigned while HRESULT is signed. rfind with
       // position 0 tests for a prefix, so "contacts" fits as well as "contact", but a command
       // with the word further in does not.
       return e.Code() == static_cast<HRESULT>(0x8002000Au) && c.command.rfind("contact", 0) == 0;
     },
     "The values do not fit the card's contact record (a ZKA record holds 255 bytes in all); nothing was "
     "changed: fields written before the refused one were put back."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::BadArgument); },
     "Check the arguments: hex digits, lengths and key IDs (see --help)."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::NoCard); },
     "No card in the reader: insert one, or name a card image with --card."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::NoService); },
     "pcscd is not running: start it (systemctl start pcscd) or use --card IMAGE."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::UnknownReader); },
     "The reader is unknown: `zevsec readers` lists the readers pcscd sees."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::NotRegistered); },
     "The component is not registered: run `zevsec register`."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::CardInUse); },
     "Another program holds the card (another zevsec, zevsim serve, or a banking program such as "
     "GnuCash while its online-banking assistant is open); wait for it to finish or close it."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::DiskFull); },
     "The disk is full: make room and run the command again; nothing was changed."},
    {[](const HostError& e, const HintContext&) { return Is(e, Cause::AccessDenied); },
     "Check the permissions of the file named above and of its folder."},
};

} // namespace

// An error's own hint wins because the place that raised it knows more than this table. An empty
// result means that there is no advice to show.
std::string HintFor(const HostError& error, const HintContext& context) {
  if (!error.Hint().empty())
    return error.Hint();
  for (const HintRow& row : kHints)
    if (row.fits(error, context))
      return row.hint;
  return {};
}

std::string DescriptionFor(const HostError& error, const HintContext& context) {
  // The ZKA kind names a missing bank key by its field; it is a key this run has not been given.
  if (error.Description() == "Missing BankSignatureKey")
    return "The bank's signature key (145) is missing in this session (Missing BankSignatureKey).";
  // Compares the whole text, unlike Has, so a description that merely contains these words is
  // passed on as it is.
  if (error.Description() == "Missing BankCipherKey")
    return "The bank's encipherment key (150) is missing in this session (Missing BankCipherKey).";
  // A description that differs from the system's text for the code already says something specific
  // and is kept. Only the bare system text goes on to the additions below.
  if (error.Description() != SystemText(error.Code()))
    return error.Description();
  // The system's text does not name what was refused, so the context supplies it: the card image
  // for a virtual card, otherwise a file of the program.
  if (Is(error, Cause::AccessDenied))
    return error.Description() + " (" +
           (context.virtualCard ? "the card image or its folder" : "a file zevsec uses") +
           " cannot be read or written by this user)";
  if (Is(error, Cause::DiskFull))
    return error.Description() + " (nothing was changed)";
  return error.Description();
}

} // namespace zev::tools
