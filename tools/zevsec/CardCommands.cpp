/*
 * Carries out the card commands as sequences of calls on one borrowed SecuritySession and shapes
 * the answers into JSON, with null for values the module does not give. Field assignments and
 * typed new PINs are checked before authentication, so a typing error stops a command before it
 * reaches the card. ContactIndex in the session is shared state that decides which contact the
 * field parameters refer to: listing the contacts moves it and puts it back, and writing selects
 * it again to read the stored values. The card kind, worked out from the contact XML or from other
 * parameters, steers what differs between ZKA, Orlanet and GD cards.
 */
#include "CardCommands.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "HostError.h"

namespace zev::tools {

namespace {

// One row of the key listing: the id goes to KeyAttribute as it stands, the use is only shown to
// the user.
struct KeyUse {
  LONG id;
  const char* use;
};
// Keys() lists the keys in this order and asks for no others, so a further key needs a row here to
// be shown.
constexpr KeyUse kKeys[] = {
    {129, "customer signature"}, {134, "customer decipher"}, {145, "bank signature"}, {150, "bank encipher"}};

// A code without a name here, empty text included, comes back unchanged, so an unknown state still
// shows as its raw code. Callers that decide by state compare the raw code, not these words.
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
  // Leading zero digits do not count. For "01FF" the first significant digit is at index 1 and
  // needs one bit, two digits follow it, and the result is 4 * 2 + 1 = 9.
  std::size_t first = hex.find_first_not_of('0');
  if (first == std::string::npos)
    return 0;
  // Only this one digit is converted, so the length of the modulus cannot overflow an int here.
  const int top = std::stoi(hex.substr(first, 1), nullptr, 16);
  int topBits = 0;
  for (int v = top; v; v >>= 1)
    ++topBits;
  return static_cast<int>(4 * (hex.size() - first - 1)) + topBits;
}

// Keeps an absent value (null) apart from one that is present but empty ("").
Json OrNull(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

// A number the module gives as decimal text, as a JSON number; text that is no plain decimal stays
// text.
Json NumberOrNull(const std::optional<std::string>& value) {
  if (!value)
    return Json();
  // At most nine digits are converted, which fits a 32-bit long, so std::stol cannot throw here.
  // "007" becomes the number 7, "1.0" and a ten-digit value stay text, and empty text becomes
  // null.
  if (value->empty() || value->size() > 9 || value->find_first_not_of("0123456789") != std::string::npos)
    return *value == "" ? Json() : Json(*value);
  return std::stol(*value);
}

// "BankCode" -> "bankCode": the JSON names of the contact fields.
std::string JsonName(const std::string& field) {
  std::string name = field;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values. The name must not be empty, which holds for the entries of ContactFields().
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// The session key in a deciphered block: Orlanet and GD cards give it right-aligned in a block of
// the modulus' length, the ZKA card the key alone.
std::string SessionKeyOf(const std::string& block) {
  constexpr std::size_t kSessionKeyDigits = 32;
  // Shortens the block only when everything before the last 32 hex digits is zero: of a 192-digit
  // block the first 160 must be zeros. A block of zeros alone also passes, because npos is larger
  // than any index. Anything else is returned whole, so no significant digit is dropped.
  if (block.size() > kSessionKeyDigits && block.find_first_not_of('0') >= block.size() - kSessionKeyDigits)
    return block.substr(block.size() - kSessionKeyDigits);
  return block;
}

// Asks on the controlling terminal; true for an answer starting with j or y.
bool Confirmed(const std::string& question) {
  // Opening the terminal itself keeps the question working when standard input or output is
  // redirected. Without a controlling terminal the open fails and the answer counts as no.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return false;
  const std::string prompt = question + " [j/N] ";
  [[maybe_unused]] const ssize_t shown = ::write(tty, prompt.data(), prompt.size());
  // The first character that is not a space decides, so " ja" is a yes. The loop still reads to
  // the end of the line, so that the rest is not left for the next reader of the terminal. An
  // empty line or end of input leaves answer at 0, which is a no.
  char answer = 0, c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n')
    if (!answer && c != ' ')
      answer = c;
  ::close(tty);
  return answer == 'j' || answer == 'J' || answer == 'y' || answer == 'Y';
}

} // namespace

// These spellings serve as parameter names for the session and, through JsonName, as JSON keys.
// CurrentContact and ParseAssignment both work from this list, so a field that can be assigned is
// also read back.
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
  // The split is at the first "=", so the value may contain more of them or be empty: "userid=A=B"
  // gives {"UserID", "A=B"}. The name returned is the spelling from ContactFields(), not the one
  // typed, because the JSON lookup after writing depends on it.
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
  return ElementText(contactXml, "Type");
}

// Opens the same device as Confirmed(), so a true result means that the question can be put.
bool CardCommands::HasTerminalForConfirmation() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return false;
  ::close(tty);
  return true;
}

// Looks only at direct children of the root and takes the first one whose name matches exactly,
// case included. Text that does not parse, a document without a root and a missing element all
// give "", so callers cannot tell these apart from an empty element.
std::string CardCommands::ElementText(const std::string& contactXml, const char* element) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlReadMemory(contactXml.data(), static_cast<int>(contactXml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!document)
    return {};
  const xmlNode* root = xmlDocGetRootElement(document.get());
  for (const xmlNode* child = root ? root->children : nullptr; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST element) != 0)
      continue;
    // xmlNodeGetContent returns a copy that the caller must release with xmlFree; the lambda fits
    // that function to the deleter's type.
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> text(xmlNodeGetContent(child),
                                                      [](xmlChar* p) { xmlFree(p); });
    return text ? reinterpret_cast<const char*>(text.get()) : "";
  }
  return {};
}

// The XML is asked first and its Type is passed on as it stands; the guesses below apply only when
// it is empty.
std::string CardCommands::CardKind() {
  const std::string kind = CardKindOf(session_.ParameterText("XML"));
  if (!kind.empty())
    return kind;
  // A contact document without a contact names no kind; the kinds differ in what they report: only
  // the Orlanet kind cannot change its PIN, and only the GD and Orlanet kinds have a 12-byte CID.
  if (session_.ParameterText("CanChangePassphrase") == "0")
    return "Orlanet";
  // The CID is hex text, so 12 bytes are 24 characters.
  return session_.ParameterText("CID").size() == 24 ? "GD" : "ZKA";
}

// Numeric parameters go through NumberOrNull, so an absent one shows as null. canChangePIN is true
// only for the exact text "1".
Json CardCommands::Info() {
  session_.Authenticate();
  return Json{{"cardKind", CardKind()},
              {"CID", OrNull(session_.Parameter("CID"))},
              {"securityProcedure", session_.ParameterText("SecurityProcedureCode")},
              {"securityProcedureVersion", NumberOrNull(session_.Parameter("SecurityProcedureVersion"))},
              {"customerSystemStatus", NumberOrNull(session_.Parameter("CustomerSystemStatus"))},
              {"contactCapacity", NumberOrNull(session_.Parameter("ContactCapacity"))},
              {"contactIndex", NumberOrNull(session_.Parameter("ContactIndex"))},
              {"signatureID", NumberOrNull(session_.Parameter("SignatureID"))},
              {"canChangePIN", session_.ParameterText("CanChangePassphrase") == "1"}};
}

// The field parameters answer for the selected contact, so each slot from 1 to the capacity is
// selected in turn before it is read. A capacity that is empty or not a number makes atoi return 0
// and the list stays empty.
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
                    {"communicationsService", OrNull(session_.Parameter("CommunicationsService"))},
                    {"communicationsAddress", OrNull(session_.Parameter("CommunicationsAddress"))}});
  }
  // Puts back the contact that was selected before the loop; with no index to begin with there is
  // nothing to restore.
  if (!current.empty())
    session_.SetParameter("ContactIndex", current);
  return Json{{"contacts", rows}};
}

// Reads whichever contact is selected and does not authenticate, so callers must have done that
// already.
Json CardCommands::CurrentContact() {
  Json contact{{"contactIndex", NumberOrNull(session_.Parameter("ContactIndex"))}};
  for (const std::string& field : ContactFields())
    contact[JsonName(field)] = OrNull(session_.Parameter(field.c_str()));
  const std::string xml = session_.ParameterText("XML");
  // The bank name is taken from the XML and not from a parameter, and only ZKA cards get these two
  // extra entries.
  if (CardKindOf(xml) == "ZKA") {
    const std::string bankName = ElementText(xml, "BankName");
    contact["bankName"] = bankName.empty() ? Json() : Json(bankName);
    contact["keyTransmitStatus"] = OrNull(session_.Parameter("KeyTransmitStatus"));
  }
  return contact;
}

// Expects an authenticated session with the target contact selected. Every assignment is parsed
// before the first is stored, so a bad one cannot leave the contact half changed. Values are
// stored in the order given, and if a field is named twice the later value is set last.
Json CardCommands::AssignAndReadBack(const std::vector<std::string>& assignments) {
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const std::string& assignment : assignments)
    parsed.push_back(ParseAssignment(assignment));
  for (const auto& [field, value] : parsed)
    session_.SetParameter(field, value);

  // Selecting the contact again reads it from the card: what is shown is what the card stored.
  const std::string index = session_.ParameterText("ContactIndex");
  session_.SetParameter("ContactIndex", index);
  Json contact = CurrentContact();
  const std::string kind = CardKind();
  Json notes = Json::array();
  for (const auto& [field, value] : parsed) {
    const Json& stored = contact[JsonName(field)];
    // An absent field reads as "", so assigning an empty value to a field the card then reports as
    // null yields no note.
    const std::string storedText = stored.is_string() ? stored.get<std::string>() : "";
    if (storedText == value)
      continue;
    std::string note = field + ": the card stored '" + storedText + "', not '" + value + "'";
    if (kind == "ZKA" && field == "BankUserID")
      note += " (a ZKA card keeps BankUserID equal to UserID)";
    notes.push_back(note);
  }
  if (kind == "Orlanet" && contact["communicationsService"] == "1")
    notes.push_back("An Orlanet card does not take a contact with communications service 1 as its default "
                    "contact: reach this one with --contact " +
                    index + ".");
  if (!notes.empty())
    contact["notes"] = notes;
  return contact;
}

Json CardCommands::ContactShow() {
  session_.Authenticate();
  return CurrentContact();
}

std::string CardCommands::ContactXml() {
  session_.Authenticate();
  std::string xml = session_.ParameterText("XML");
  while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r'))
    xml.pop_back();
  return xml;
}

// This first pass only validates, and its results are dropped: a misspelt field throws before
// authentication. AssignAndReadBack parses again to use the values.
Json CardCommands::ContactSet(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments)
    ParseAssignment(assignment);
  session_.Authenticate();
  return AssignAndReadBack(assignments);
}

Json CardCommands::ContactErase(bool confirmed) {
  session_.Authenticate();
  const std::string index = session_.ParameterText("ContactIndex");
  // With confirmed set, the terminal is not opened at all. Otherwise the question names the
  // contact by index, bank code and user ID, which is why authentication comes first.
  if (!confirmed &&
      !Confirmed("Kontakt " + index + " (Bankleitzahl " + session_.ParameterText("BankCode") +
                 ", Benutzerkennung " + session_.ParameterText("UserID") + ") von der Chipkarte löschen?"))
    throw HostError(S_FALSE, "Nichts gelöscht.", "zevsec", "Answer j to erase, or pass --yes.");
  session_.SetParameter("EraseCurrentContact", "");
  return Json{{"erased", NumberOrNull(index)}};
}

Json CardCommands::ContactNew(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments)
    ParseAssignment(assignment);
  session_.Authenticate();
  // Must come before the fields are stored, so that they go into the new contact and not into the
  // one selected so far.
  session_.SetParameter("PepareNewContact", "");
  return AssignAndReadBack(assignments);
}

Json CardCommands::Keys(bool withModulus) {
  session_.Authenticate();
  Json rows = Json::array();
  for (const KeyUse& key : kKeys) {
    // Attribute 1 is the state, 6 the number, 7 the version, 8 the modulus and 9 the certificate
    // type.
    const std::string state = session_.KeyAttribute(key.id, 1).value_or("");
    Json modulusBits, modulusHex;
    // A key in state "8" or "0" is shown as "none" and is not asked for its modulus; both modulus
    // values then stay null.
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
    // A missing certificate type is shown as 0, while a missing number or version is shown as
    // null.
    rows.push_back({{"keyID", key.id},
                    {"use", key.use},
                    {"state", StateName(state)},
                    {"number", NumberOrNull(session_.KeyAttribute(key.id, 6))},
                    {"version", NumberOrNull(session_.KeyAttribute(key.id, 7))},
                    {"certificateType", NumberOrNull(session_.KeyAttribute(key.id, 9).value_or("0"))},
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

// Without a modulus the key on the card is used. A modulus is accepted only for a ZKA card; the
// import uses number 1, version 1 and certificate type 0 with no certificate.
void CardCommands::UseBankKey(LONG keyId, const std::string& modulus) {
  if (modulus.empty())
    return;
  if (CardKind() != "ZKA")
    throw CLI::ValidationError("--bank-key", "this card keeps its bank keys: import key " +
                                                 std::to_string(keyId) + " once with `zevsec import-key`");
  session_.ImportPublicKey(keyId, 1, 1, modulus, 0, "");
}

Json CardCommands::Verify(const std::string& digest, const std::string& signature,
                          const std::string& bankKey) {
  session_.Authenticate();
  // The import must precede the check, in the same session, because a ZKA card does not keep the
  // key beyond it.
  UseBankKey(kKeyBankSignature, bankKey);
  // A signature that does not match is raised as an error, so a returned result is always "good".
  if (!session_.VerifySignature(digest, signature))
    throw HostError(S_FALSE, "Die Signatur passt nicht zum Hashwert und zum Signierschlüssel der Bank.",
                    "Sorvent.ZEVSecurityICC.1",
                    bankKey.empty()
                        ? "Check the digest, the signature and the imported key 145."
                        : "Check the digest, the signature and the modulus given with --bank-key.");
  return Json{{"signature", "good"}};
}

Json CardCommands::Encrypt(const std::string& sessionKey, const std::string& bankKey) {
  session_.Authenticate();
  UseBankKey(kKeyBankEncipher, bankKey);
  return Json{{"cryptogram", session_.EncryptSessionKey(sessionKey)}};
}

Json CardCommands::Decrypt(const std::string& cryptogram) {
  session_.Authenticate();
  return Json{{"sessionKey", SessionKeyOf(session_.DecryptSessionKey(cryptogram))}};
}

Json CardCommands::ImportKey(long keyId, long number, long version, const std::string& modulus,
                             long certificateType, const std::string& certificate) {
  session_.Authenticate();
  session_.ImportPublicKey(static_cast<LONG>(keyId), static_cast<LONG>(number), static_cast<LONG>(version),
                           modulus, static_cast<LONG>(certificateType), certificate);
  // State, number and version are read back from the module instead of repeating the arguments, so
  // the result shows what the import led to.
  Json result{{"imported", keyId},
              {"state", StateName(session_.KeyAttribute(static_cast<LONG>(keyId), 1).value_or(""))},
              {"number", NumberOrNull(session_.KeyAttribute(static_cast<LONG>(keyId), 6))},
              {"version", NumberOrNull(session_.KeyAttribute(static_cast<LONG>(keyId), 7))}};
  if (CardKind() == "ZKA")
    result["note"] = "A ZKA card keeps this key only for this run: give it to " +
                     std::string(keyId == kKeyBankSignature ? "verify" : "encrypt") +
                     " with --bank-key MODULUS.";
  return result;
}

// With a reader keypad the PINs never pass through this program. Otherwise they are typed here,
// and the new one is checked for being empty and for matching its repetition before the card is
// involved.
Json CardCommands::ChangePin() {
  if (session_.Keypad()) {
    session_.Authenticate();
    session_.ChangePinOnReader();
    return Json{{"PIN", "changed"}};
  }
  // All three PINs before the card sees any, so that a mistyped new one costs nothing.
  const crypto::SecureString current = session_.Pins().Read("PIN: ");
  const crypto::SecureString first = session_.Pins().Read("Neue PIN: ");
  if (first.empty())
    throw CLI::ValidationError("change-pin", "the new PIN is empty");
  const crypto::SecureString second = session_.Pins().Read("Neue PIN wiederholen: ");
  if (first != second)
    throw HostError(E_INVALIDARG, "Die beiden neuen PINs stimmen nicht überein.", "zevsec",
                    "Type the same new PIN twice; the old PIN stays valid.");
  // The current PIN already read is used to log in, so the user is not asked for it again; the
  // change needs this login first.
  session_.AuthenticateWith(current);
  session_.ChangePinTo(first);
  return Json{{"PIN", "changed"}};
}

} // namespace zev::tools
