// The commands that work on the card through the security module; each authenticates first and
// returns what it shows as JSON (the OutputWriter prints it as text or JSON).
#pragma once

#include <string>
#include <vector>

#include "OutputWriter.h"
#include "SecuritySession.h"

namespace zev::tools {

class CardCommands {
public:
  explicit CardCommands(SecuritySession& session) : session_(session) {}

  // The eight contact fields in the order of the contact record.
  static const std::vector<std::string>& ContactFields();
  // "BankCode=12345678" -> {"BankCode", "12345678"}; field names ignore case. Throws
  // CLI::ValidationError for an unknown field or a missing "=".
  static std::pair<std::string, std::string> ParseAssignment(const std::string& assignment);
  // The Type element of the contact XML; "" when the contact has none.
  static std::string CardKindOf(const std::string& contactXml);

  Json Info();
  Json Contacts();
  Json ContactShow();
  Json ContactXml();
  Json ContactSet(const std::vector<std::string>& assignments);
  Json ContactErase();
  Json ContactNew(const std::vector<std::string>& assignments);
  // withModulus adds the public modulus in hex.
  Json Keys(bool withModulus);
  Json Sign(const std::string& digest);
  Json Verify(const std::string& digest, const std::string& signature);
  Json Encrypt(const std::string& sessionKey);
  Json Decrypt(const std::string& cryptogram);
  Json ImportKey(long keyId, long number, long version, const std::string& modulus, long certificateType,
                 const std::string& certificate);
  Json ChangePin();

private:
  Json CurrentContact();
  void Assign(const std::vector<std::string>& assignments);

  SecuritySession& session_;
};

} // namespace zev::tools
