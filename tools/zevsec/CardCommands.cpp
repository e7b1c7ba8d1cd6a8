#include "CardCommands.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <strings.h>

#include "HostError.h"

namespace zev::tools {

namespace {

struct KeyUse {
  LONG id;
  const char* use;
};
constexpr KeyUse kKeys[] = {
    {129, "customer signature"}, {134, "customer decipher"}, {145, "bank signature"}, {150, "bank encipher"}};

std::string StateName(const std::string& state) {
  if (state == "7")
    return "present";
  if (state == "8" || state == "0")
    return "none";
  if (state == "16")
    return "active";
  return state;
}

// Bits of a big-endian modulus given in hex; 0 for none.
int ModulusBits(const std::string& hex) {
  std::size_t first = hex.find_first_not_of('0');
  if (first == std::string::npos)
    return 0;
  const int top = std::stoi(hex.substr(first, 1), nullptr, 16);
  int topBits = 0;
  for (int v = top; v; v >>= 1)
    ++topBits;
  return static_cast<int>(4 * (hex.size() - first - 1)) + topBits;
}

Json OrNull(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

} // namespace

const std::vector<std::string>& CardCommands::ContactFields() {
  static const std::vector<std::string> fields{"CountryCode",
                                               "BankCode",
                                               "UserID",
                                               "CustomerID",
                                               "BankUserID",
                                               "CommunicationsService",
                                               "CommunicationsAddress",
                                               "CommunicationsAddressSuffix"};
  return fields;
}

std::pair<std::string, std::string> CardCommands::ParseAssignment(const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos)
    throw CLI::ValidationError("FIELD=VALUE", "expected FIELD=VALUE, got '" + assignment + "'");
  const std::string name = assignment.substr(0, eq);
  for (const std::string& field : ContactFields())
    if (strcasecmp(field.c_str(), name.c_str()) == 0)
      return {field, assignment.substr(eq + 1)};
  std::string known;
  for (const std::string& field : ContactFields())
    known += " " + field;
  throw CLI::ValidationError("FIELD=VALUE", "unknown field '" + name + "'; fields:" + known);
}

std::string CardCommands::CardKindOf(const std::string& contactXml) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlReadMemory(contactXml.data(), static_cast<int>(contactXml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!document)
    return {};
  const xmlNode* root = xmlDocGetRootElement(document.get());
  for (const xmlNode* child = root ? root->children : nullptr; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST "Type") != 0)
      continue;
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> text(xmlNodeGetContent(child),
                                                      [](xmlChar* p) { xmlFree(p); });
    return text ? reinterpret_cast<const char*>(text.get()) : "";
  }
  return {};
}

Json CardCommands::Info() {
  session_.Authenticate();
  const std::string kind = CardKindOf(session_.ParameterText("XML"));
  return Json{{"cardKind", kind.empty() ? Json() : Json(kind)},
              {"CID", OrNull(session_.Parameter("CID"))},
              {"securityProcedure", session_.ParameterText("SecurityProcedureCode")},
              {"securityProcedureVersion", OrNull(session_.Parameter("SecurityProcedureVersion"))},
              {"customerSystemStatus", OrNull(session_.Parameter("CustomerSystemStatus"))},
              {"contactCapacity", OrNull(session_.Parameter("ContactCapacity"))},
              {"contactIndex", OrNull(session_.Parameter("ContactIndex"))},
              {"signatureID", OrNull(session_.Parameter("SignatureID"))},
              {"canChangePIN", session_.ParameterText("CanChangePassphrase") == "1"}};
}

Json CardCommands::Contacts() {
  session_.Authenticate();
  const std::string current = session_.ParameterText("ContactIndex");
  const int capacity = std::atoi(session_.ParameterText("ContactCapacity").c_str());
  Json rows = Json::array();
  for (int slot = 1; slot <= capacity; ++slot) {
    session_.SetParameter("ContactIndex", std::to_string(slot));
    rows.push_back({{"slot", slot},
                    {"current", std::to_string(slot) == current},
                    {"bankCode", OrNull(session_.Parameter("BankCode"))},
                    {"userID", OrNull(session_.Parameter("UserID"))},
                    {"customerID", OrNull(session_.Parameter("CustomerID"))},
                    {"address", OrNull(session_.Parameter("CommunicationsAddress"))}});
  }
  if (!current.empty())
    session_.SetParameter("ContactIndex", current);
  return Json{{"contacts", rows}};
}

Json CardCommands::CurrentContact() {
  Json contact{{"contactIndex", OrNull(session_.Parameter("ContactIndex"))}};
  for (const std::string& field : ContactFields())
    contact[field] = OrNull(session_.Parameter(field.c_str()));
  return contact;
}

void CardCommands::Assign(const std::vector<std::string>& assignments) {
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const std::string& assignment : assignments)
    parsed.push_back(ParseAssignment(assignment));
  for (const auto& [field, value] : parsed)
    session_.SetParameter(field, value);
}

Json CardCommands::ContactShow() {
  session_.Authenticate();
  return CurrentContact();
}

Json CardCommands::ContactXml() {
  session_.Authenticate();
  return Json(session_.ParameterText("XML"));
}

Json CardCommands::ContactSet(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments)
    ParseAssignment(assignment);
  session_.Authenticate();
  Assign(assignments);
  return CurrentContact();
}

Json CardCommands::ContactErase() {
  session_.Authenticate();
  const std::string index = session_.ParameterText("ContactIndex");
  session_.SetParameter("EraseCurrentContact", "");
  return Json{{"erased", index}};
}

Json CardCommands::ContactNew(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments)
    ParseAssignment(assignment);
  session_.Authenticate();
  session_.SetParameter("PepareNewContact", "");
  Assign(assignments);
  return CurrentContact();
}

Json CardCommands::Keys(bool withModulus) {
  session_.Authenticate();
  Json rows = Json::array();
  for (const KeyUse& key : kKeys) {
    const std::string state = session_.KeyAttribute(key.id, 1).value_or("");
    Json modulusBits, modulusHex;
    if (state != "8" && state != "0") {
      try {
        if (auto modulus = session_.KeyAttribute(key.id, 8)) {
          modulusBits = ModulusBits(*modulus);
          modulusHex = *modulus;
        }
      } catch (const HostError&) {
        // A key the card lists but cannot show: the table says so with "-".
      }
    }
    rows.push_back({{"keyID", key.id},
                    {"use", key.use},
                    {"state", StateName(state)},
                    {"number", OrNull(session_.KeyAttribute(key.id, 6))},
                    {"version", OrNull(session_.KeyAttribute(key.id, 7))},
                    {"certificateType", session_.KeyAttribute(key.id, 9).value_or("0")},
                    {"modulusBits", modulusBits}});
    if (withModulus)
      rows.back()["modulus"] = modulusHex;
  }
  return Json{{"keys", rows}};
}

Json CardCommands::Sign(const std::string& digest) {
  session_.Authenticate();
  return Json{{"signature", session_.SignMessageDigest(digest)}};
}

Json CardCommands::Verify(const std::string& digest, const std::string& signature) {
  session_.Authenticate();
  if (!session_.VerifySignature(digest, signature))
    throw HostError(S_FALSE, "Die Signatur passt nicht zum Hashwert und zum Signierschlüssel der Bank.",
                    "Sorvent.ZEVSecurityICC.1", "Check the digest, the signature and the imported key 145.");
  return Json{{"signature", "good"}};
}

Json CardCommands::Encrypt(const std::string& sessionKey) {
  session_.Authenticate();
  return Json{{"cryptogram", session_.EncryptSessionKey(sessionKey)}};
}

Json CardCommands::Decrypt(const std::string& cryptogram) {
  session_.Authenticate();
  return Json{{"sessionKey", session_.DecryptSessionKey(cryptogram)}};
}

Json CardCommands::ImportKey(long keyId, long number, long version, const std::string& modulus,
                             long certificateType, const std::string& certificate) {
  session_.Authenticate();
  session_.ImportPublicKey(static_cast<LONG>(keyId), static_cast<LONG>(number), static_cast<LONG>(version),
                           modulus, static_cast<LONG>(certificateType), certificate);
  return Json{{"imported", keyId},
              {"state", StateName(session_.KeyAttribute(static_cast<LONG>(keyId), 1).value_or(""))},
              {"number", OrNull(session_.KeyAttribute(static_cast<LONG>(keyId), 6))},
              {"version", OrNull(session_.KeyAttribute(static_cast<LONG>(keyId), 7))}};
}

Json CardCommands::ChangePin() {
  session_.Authenticate();
  session_.ChangePin();
  return Json{{"PIN", "changed"}};
}

} // namespace zev::tools
