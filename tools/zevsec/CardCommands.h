// The commands that work on the card through the security module; each authenticates first and
// returns what it shows as JSON (the OutputWriter prints it as text or JSON).
#pragma once

#include <string>
#include <vector>

#include "ContactRules.h"
#include "OutputWriter.h"
#include "SecuritySession.h"

namespace zev::tools {

class CardCommands {
public:
  // imageKind: the kind a virtual card image names (CardImageKind), empty for a reader.
  CardCommands(SecuritySession& session, std::string imageKind)
      : session_(session), imageKind_(std::move(imageKind)) {}

  // The eight contact fields in the order of the contact record.
  static const std::vector<std::string>& ContactFields();
  // "BankCode=12345678" -> {"BankCode", "12345678"}; field names ignore case. Throws
  // CLI::ValidationError for an unknown field or a missing "=".
  static Assignment ParseAssignment(const std::string& assignment);
  static std::vector<Assignment> ParseAssignments(const std::vector<std::string>& assignments);
  // The Type element of the contact XML; "" when the contact has none.
  static std::string CardKindOf(const std::string& contactXml);
  // The text of a child element of the contact XML; "" when there is none.
  static std::string ElementText(const std::string& contactXml, const char* element);
  // Whether `contact erase` can ask on a terminal (else it needs --yes).
  static bool HasTerminalForConfirmation();

  Json Info();
  Json Contacts();
  Json ContactShow();
  // The document without its trailing line break.
  std::string ContactXml();
  Json ContactSet(const std::vector<std::string>& assignments);
  // Asks on the terminal first unless confirmed.
  Json ContactErase(bool confirmed);
  Json ContactNew(const std::vector<std::string>& assignments);
  // withModulus adds the public modulus in hex.
  Json Keys(bool withModulus);
  Json Sign(const std::string& digest);
  // bankKey: a modulus for a card kind that keeps bank keys for one session only (ZKA), imported
  // first; empty: the key on the card.
  Json Verify(const std::string& digest, const std::string& signature, const std::string& bankKey);
  Json Encrypt(const std::string& sessionKey, const std::string& bankKey);
  Json Decrypt(const std::string& cryptogram);
  Json ImportKey(long keyId, long number, long version, const std::string& modulus, long certificateType,
                 const std::string& certificate);
  Json ChangePin();

  // The refusal of --bank-key for a card kind that keeps its bank keys.
  static std::string BankKeyRefusal(LONG keyId);

private:
  Json CurrentContact();
  // The current contact slot; null when the card names none of its slots.
  Json CurrentIndex();
  Json KeyRow(LONG keyId, const char* use, bool withModulus);
  // Checks every field against what the card kind stores, stores them, then shows the contact as
  // the card gives it back, with a note for every field the card stored differently. A write that
  // fails puts back the fields written before it.
  Json AssignAndReadBack(const std::vector<Assignment>& assignments);
  void Store(const std::vector<Assignment>& assignments);
  Json ReadBack(const std::vector<Assignment>& assignments);
  // The Type of the contact document, else the image's kind; empty when neither names one.
  std::string CardKind();
  void UseBankKey(LONG keyId, const std::string& modulus);

  SecuritySession& session_;
  std::string imageKind_;
};

} // namespace zev::tools
