/*
 * Carries out the card commands on one shared session and returns each result as JSON, or as plain
 * text for the contact XML. A command authenticates before it reads or changes the card; helpers
 * such as CurrentContact, Store and KeyRow rely on their caller having done so. Contact changes
 * run from parsed assignments through ContactRules into Store, then come back from the card
 * through ReadBack. The contact index held by the session is shared state: contact fields are read
 * and written for the slot it names, so code that moves it has to put it back. Refusals leave as
 * exceptions, not as JSON.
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
#include "KeyState.h"

namespace zev::tools {

namespace {

struct KeyUse {
  LONG id;
  const char* use;
};
// Keys walks this table from top to bottom, so its order is the order of the rows, and a key left
// out here does not appear in the listing.
constexpr KeyUse kKeys[] = {{kKeyCustomerSignature, "customer signature"},
                            {kKeyCustomerDecipher, "customer decipher"},
                            {kKeyBankSignature, "bank signature"},
                            {kKeyBankEncipher, "bank encipher"}};

// One name serves three ends: it is matched against the left side of an assignment, passed to the
// session as the parameter name and, through JsonName, used as a key of the contact JSON. A field
// added here becomes settable and shown at once.
constexpr const char* kContactFields[] = {kParameterCountryCode,
                                          kParameterBankCode,
                                          kParameterUserId,
                                          kParameterCustomerId,
                                          kParameterBankUserId,
                                          kParameterCommunicationsService,
                                          kParameterCommunicationsAddress,
                                          kParameterCommunicationsAddressSuffix};
// Sixteen bytes are 32 hex digits, the width SessionKeyOf cuts from the end of a padded block.
constexpr std::size_t kSessionKeyBytes = 16;

// Bits of a big-endian modulus given in hex; 0 for none.
int ModulusBits(const std::string& hex) {
  // Leading zero digits must not count. "00C1" has its first other digit at index 2: C needs 4
  // bits and the one digit after it adds 4, which makes 8.
  std::size_t first = hex.find_first_not_of('0');
  // Reached for an empty string as well as for one made of zeros alone.
  if (first == std::string::npos)
    return 0;
  const int top = std::stoi(hex.substr(first, 1), nullptr, 16);
  int topBits = 0;
  for (int v = top; v; v >>= 1)
    ++topBits;
  return static_cast<int>(4 * (hex.size() - first - 1)) + topBits;
}

// Keeps an absent value (null) apart from one that is present but empty (""); NumberOrNull turns
// both into null.
Json OrNull(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

// The type test has to come first, because get<std::string>() throws on the null that OrNull gives
// for an absent value.
bool Blank(const Json& value) {
  return !value.is_string() || value.get<std::string>().empty();
}

// A number the module gives as decimal text, as a JSON number; text that is no plain decimal stays
// text.
Json NumberOrNull(const std::optional<std::string>& value) {
  if (!value)
    return Json();
  // Nine digits at most keep stol in range even where long has 32 bits: "999999999" becomes a
  // number, "1234567890" stays text. A sign also keeps it text, while "007" becomes 7.
  if (value->empty() || value->size() > 9 || value->find_first_not_of("0123456789") != std::string::npos)
    return *value == "" ? Json() : Json(*value);
  return std::stol(*value);
}

// "BankCode" -> "bankCode": the JSON names of the contact fields.
std::string JsonName(const std::string& field) {
  std::string name = field;
  // The cast to unsigned char is needed because tolower is undefined for negative char values. The
  // name must not be empty, which holds for the entries of the field table.
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// The session key in a deciphered block: Orlanet and GD cards give it right-aligned in zeros in a
// block of the modulus' length, the ZKA card the key alone. nullopt for a block of another form
// (the cryptogram was not made for this card's key).
// The key leaves the wiped buffer only as the text the command prints.
std::optional<std::string> SessionKeyOf(const crypto::SecureString& block, const std::string& kind) {
  constexpr std::size_t kDigits = 2 * kSessionKeyBytes;
  // The block is passed on whole here, without a check of its length or padding, so a ZKA card
  // does not lead to nullopt.
  if (kind == "ZKA")
    return std::string(block.begin(), block.end());
  // The size test must come first, as the unsigned subtraction would wrap for a short block. In a
  // block of 256 digits the first nonzero one has to stand at index 224 or later. A block of zeros
  // alone gives npos, passes this test and is turned down by the one on the key below.
  if (block.size() < kDigits || block.find_first_not_of('0') < block.size() - kDigits)
    return std::nullopt;
  const std::string key(block.end() - kDigits, block.end());
  if (key.find_first_not_of('0') == std::string::npos)
    return std::nullopt;
  return key;
}

// Asks on the controlling terminal; true for an answer starting with y.
bool Confirmed(const std::string& question) {
  // Opening the terminal itself lets the question work while stdin and stdout are redirected.
  // Without a terminal the answer counts as no.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return false;
  const std::string prompt = question + " [y/N] ";
  [[maybe_unused]] const ssize_t shown = ::write(tty, prompt.data(), prompt.size());
  char answer = 0, c = 0;
  // Reads on to the line end so that the rest of the answer is not left for the next reader of the
  // terminal. The first character that is not a space decides: "  yes" counts as y, an empty line
  // or end of input as no.
  while (::read(tty, &c, 1) == 1 && c != '\n')
    if (!answer && c != ' ')
      answer = c;
  ::close(tty);
  return answer == 'y' || answer == 'Y';
}

} // namespace

// The list is built once, on the first call, and the reference stays valid for the rest of the
// run.
const std::vector<std::string>& CardCommands::ContactFields() {
  static const std::vector<std::string> fields(std::begin(kContactFields), std::end(kContactFields));
  return fields;
}

// Order and repeated fields are kept, so the later of two values for one field is written last.
// The first malformed entry throws, and no partial list comes back.
std::vector<Assignment> CardCommands::ParseAssignments(const std::vector<std::string>& assignments) {
  std::vector<Assignment> parsed;
  for (const std::string& assignment : assignments)
    parsed.push_back(ParseAssignment(assignment));
  return parsed;
}

// Splits at the first '=', so "BankCode=a=b" gives the value "a=b", and a value may be empty. The
// name matches in any letter case, but the spelling from the table is returned, since later
// lookups by JSON name and comparisons with parameter names are exact.
Assignment CardCommands::ParseAssignment(const std::string& assignment) {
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

// Empty when the XML cannot be parsed or has no Type element; callers must allow for an unknown
// kind.
std::string CardCommands::CardKindOf(const std::string& contactXml) {
  return ElementText(contactXml, "Type");
}

// Tries the same device that Confirmed opens, so a caller can learn beforehand whether a question
// could be asked. It reads no input.
bool CardCommands::HasTerminalForConfirmation() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return false;
  ::close(tty);
  return true;
}

// Looks at the direct children of the root and takes the first with this name; deeper elements are
// not searched. XML that does not parse, a missing element and an empty one all give "".
std::string CardCommands::ElementText(const std::string& contactXml, const char* element) {
  // The flags bar network access during parsing and keep libxml2 from printing its own messages
  // about malformed input.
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
    // xmlNodeGetContent hands over an allocated copy that must be released with xmlFree. The
    // returned std::string is built before this pointer is destroyed.
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> text(xmlNodeGetContent(child),
                                                      [](xmlChar* p) { xmlFree(p); });
    return text ? reinterpret_cast<const char*>(text.get()) : "";
  }
  return {};
}

// The kind named in the card's XML wins over imageKind_. The result can still be empty, and each
// call reads the XML from the session again.
std::string CardCommands::CardKind() {
  const std::string kind = CardKindOf(session_.ParameterText(kParameterXml));
  return kind.empty() ? imageKind_ : kind;
}

Json CardCommands::Info() {
  session_.Authenticate();
  const std::string kind = CardKind();
  return Json{
      {"cardKind", kind.empty() ? Json() : Json(kind)},
      {"CID", OrNull(session_.Parameter(kParameterCid))},
      {"securityProcedure", session_.ParameterText(kParameterSecurityProcedureCode)},
      {"securityProcedureVersion", NumberOrNull(session_.Parameter(kParameterSecurityProcedureVersion))},
      {"customerSystemStatus", NumberOrNull(session_.Parameter(kParameterCustomerSystemStatus))},
      {"contactCapacity", NumberOrNull(session_.Parameter(kParameterContactCapacity))},
      {"contactIndex", CurrentIndex()},
      {"signatureID", NumberOrNull(session_.Parameter(kParameterSignatureId))},
      {"canChangePIN", session_.ParameterText(kParameterCanChangePassphrase) == "1"}};
}

Json CardCommands::CurrentIndex() {
  // A card without the contact it names (a ZKA card without contacts names the slot after its
  // last) has no current contact.
  const Json index = NumberOrNull(session_.Parameter(kParameterContactIndex));
  const Json capacity = NumberOrNull(session_.Parameter(kParameterContactCapacity));
  // is_number() guards get<long>(), which throws on null. With a capacity of 5, index 5 is kept
  // while 0 and 6 become null; when the capacity is unknown, the upper bound is not tested.
  if (!index.is_number() || index.get<long>() < 1 ||
      (capacity.is_number() && index.get<long>() > capacity.get<long>()))
    return Json();
  return index;
}

// A slot's fields can be read only while it is the current contact, so the loop moves the index
// through all slots and the starting one is selected again afterwards.
Json CardCommands::Contacts() {
  session_.Authenticate();
  // Taken before the loop moves the index: it marks the current row and is the value written back
  // at the end.
  const std::string current = session_.ParameterText(kParameterContactIndex);
  // atoi gives 0 for empty or non-numeric text, which leads to an empty list rather than an error.
  const int capacity = std::atoi(session_.ParameterText(kParameterContactCapacity).c_str());
  Json rows = Json::array();
  for (int slot = 1; slot <= capacity; ++slot) {
    session_.SetParameter(kParameterContactIndex, std::to_string(slot));
    const Json bankCode = OrNull(session_.Parameter(kParameterBankCode));
    // Both values must be blank for a slot to count as empty; a bank code or a user ID alone is
    // enough for its service to be shown.
    const Json userId = OrNull(session_.Parameter(kParameterUserId));
    // An empty slot reads with the record's defaults (service 2); it has no service of its own.
    const bool empty = Blank(bankCode) && Blank(userId);
    rows.push_back({{"slot", slot},
                    {"current", std::to_string(slot) == current},
                    {"bankCode", bankCode},
                    {"userID", userId},
                    {"customerID", OrNull(session_.Parameter(kParameterCustomerId))},
                    {"communicationsService",
                     empty ? Json() : OrNull(session_.Parameter(kParameterCommunicationsService))},
                    {"communicationsAddress", OrNull(session_.Parameter(kParameterCommunicationsAddress))}});
  }
  if (!current.empty())
    session_.SetParameter(kParameterContactIndex, current);
  return Json{{"contacts", rows}};
}

Json CardCommands::CurrentContact() {
  Json contact{{"contactIndex", CurrentIndex()}};
  for (const std::string& field : ContactFields())
    contact[JsonName(field)] = OrNull(session_.Parameter(field));
  const std::string xml = session_.ParameterText(kParameterXml);
  // The kind is taken from the XML alone, without the imageKind_ fallback of CardKind. The bank
  // name comes from that same XML, since it is not among the contact fields.
  if (CardKindOf(xml) == "ZKA") {
    const std::string bankName = ElementText(xml, "BankName");
    contact["bankName"] = bankName.empty() ? Json() : Json(bankName);
    contact["keyTransmitStatus"] = OrNull(session_.Parameter(kParameterKeyTransmitStatus));
  }
  return contact;
}

// Writes the assignments in order, and on a failure tries to restore the earlier values before
// passing the exception on.
void CardCommands::Store(const std::vector<Assignment>& assignments) {
  std::vector<Assignment> written; // field, value before
  try {
    for (const auto& [field, value] : assignments) {
      const std::string before = session_.ParameterText(field);
      session_.SetParameter(field, value);
      // Recorded only after the write succeeded, so the field that failed is not part of the undo.
      // Going newest first matters for repeated fields: with A changed from 1 to 2 to 3, the undo
      // writes 2 and then 1.
      written.emplace_back(field, before);
    }
  } catch (...) {
    // Put back what was written, newest first; the failure is what the user reads.
    for (auto undo = written.rbegin(); undo != written.rend(); ++undo) {
      // A HostError here is swallowed so that one failed restore neither stops the remaining ones
      // nor replaces the first failure.
      try {
        session_.SetParameter(undo->first, undo->second);
      } catch (const HostError&) {
      }
    }
    throw;
  }
}

// The rules run before the first write. They are given a lookup into the session, so that they can
// also ask for fields that are not being assigned.
Json CardCommands::AssignAndReadBack(const std::vector<Assignment>& assignments) {
  ContactRules(CardKind()).Check(assignments, [&](const std::string& field) {
    return session_.Parameter(field);
  });
  Store(assignments);
  return ReadBack(assignments);
}

Json CardCommands::ReadBack(const std::vector<Assignment>& assignments) {
  // Selecting the contact again reads it from the card: what is shown is what the card stored.
  const std::string index = session_.ParameterText(kParameterContactIndex);
  session_.SetParameter(kParameterContactIndex, index);
  Json contact = CurrentContact();
  const std::string kind = CardKind();
  Json notes = Json::array();
  for (const auto& [field, value] : assignments) {
    const Json& stored = contact[JsonName(field)];
    // A null field compares as "", so clearing a field with "FIELD=" yields no note when the card
    // then reports it absent.
    const std::string storedText = stored.is_string() ? stored.get<std::string>() : "";
    if (storedText == value)
      continue;
    std::string note = field + ": the card stored '" + storedText + "', not '" + value + "'";
    if (kind == "ZKA" && field == kParameterBankUserId)
      note += " (a ZKA card keeps BankUserID equal to UserID)";
    notes.push_back(note);
  }
  // The comparison is with text because CurrentContact keeps the service as a string; turned into
  // a number, it would no longer equal "1".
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
  std::string xml = session_.ParameterText(kParameterXml);
  while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r'))
    xml.pop_back();
  return xml;
}

Json CardCommands::ContactSet(const std::vector<std::string>& assignments) {
  // Parsing comes before authentication, so a mistyped field name is reported before the card is
  // involved.
  const auto parsed = ParseAssignments(assignments);
  session_.Authenticate();
  if (CurrentIndex().is_null())
    throw CLI::ValidationError(
        "contact set: the card has no current contact to change; choose a slot with "
        "--contact N (`zevsec contacts` lists them) or make one with `zevsec contact new`");
  return AssignAndReadBack(parsed);
}

Json CardCommands::ContactErase(bool confirmed) {
  session_.Authenticate();
  // Read before the erase, because the result has to name the contact that was removed.
  const std::string index = session_.ParameterText(kParameterContactIndex);
  // With confirmed set, no question is asked. A no, or a missing terminal, throws before anything
  // is erased.
  if (!confirmed &&
      !Confirmed("Erase contact " + index + " (bank code " +
                 OutputWriter::Escaped(session_.ParameterText(kParameterBankCode)) + ", user ID " +
                 OutputWriter::Escaped(session_.ParameterText(kParameterUserId)) + ") from the card?"))
    throw Declined("not erased", "Nothing erased.", "Answer y to erase, or pass --yes.");
  session_.SetParameter(kParameterEraseCurrentContact, "");
  return Json{{"erased", NumberOrNull(index)}};
}

Json CardCommands::ContactNew(const std::vector<std::string>& assignments) {
  const auto parsed = ParseAssignments(assignments);
  session_.Authenticate();
  // The new contact's fields are checked before the slot is prepared, so a refusal changes nothing.
  ContactRules(CardKind()).Check(parsed, [](const std::string&) { return std::optional<std::string>(); });
  session_.SetParameter(kParameterPrepareNewContact, "");
  return AssignAndReadBack(parsed);
}

Json CardCommands::KeyRow(LONG keyId, const char* use, bool withModulus) {
  const std::string state = session_.KeyAttribute(keyId, kKeyAttributeState).value_or("");
  Json modulusBits, modulusHex;
  // The modulus is requested only for a key that exists; otherwise both modulus values stay null.
  if (!KeyStateIsNone(state)) {
    try {
      if (auto modulus = session_.KeyAttribute(keyId, kKeyAttributeModulus)) {
        modulusBits = ModulusBits(*modulus);
        modulusHex = *modulus;
      }
    } catch (const HostError&) {
      // A key the card lists but cannot show: the table says so with "-".
    }
  }
  // These attributes are read outside the try block, so a HostError here ends the whole listing. A
  // missing certificate type counts as "0" and shows as the number 0, not as null.
  Json row{{"keyID", keyId},
           {"use", use},
           {"state", KeyStateName(state)},
           {"number", NumberOrNull(session_.KeyAttribute(keyId, kKeyAttributeNumber))},
           {"version", NumberOrNull(session_.KeyAttribute(keyId, kKeyAttributeVersion))},
           {"certificateType",
            NumberOrNull(session_.KeyAttribute(keyId, kKeyAttributeCertificateType).value_or("0"))},
           {"modulusBits", modulusBits}};
  // The "modulus" entry is left out unless asked for; when asked for but unreadable, it is present
  // as null.
  if (withModulus)
    row["modulus"] = modulusHex;
  return row;
}

Json CardCommands::Keys(bool withModulus) {
  session_.Authenticate();
  Json rows = Json::array();
  for (const KeyUse& key : kKeys)
    rows.push_back(KeyRow(key.id, key.use, withModulus));
  return Json{{"keys", rows}};
}

Json CardCommands::Sign(const std::string& digest) {
  session_.Authenticate();
  return Json{{"signature", session_.SignMessageDigest(kKeyCustomerSignature, digest)}};
}

// Has to run before the operation that uses the key. An empty modulus means the key already on the
// card is used. A modulus is accepted for a ZKA card and for a card of unknown kind; other known
// kinds are refused.
void CardCommands::UseBankKey(LONG keyId, const std::string& modulus) {
  if (modulus.empty())
    return;
  const std::string kind = CardKind();
  if (!kind.empty() && kind != "ZKA")
    throw CLI::ValidationError("--bank-key", BankKeyRefusal(keyId));
  session_.ImportPublicKey(keyId, 1, 1, modulus, 0, "");
}

std::string CardCommands::BankKeyRefusal(LONG keyId) {
  return "this card keeps its bank keys: import key " + std::to_string(keyId) +
         " once with `zevsec import-key`";
}

Json CardCommands::Verify(const std::string& digest, const std::string& signature,
                          const std::string& bankKey) {
  session_.Authenticate();
  UseBankKey(kKeyBankSignature, bankKey);
  // A mismatch becomes an exception, so "good" is the only verdict the JSON can carry.
  if (!session_.VerifySignature(kKeyBankSignature, digest, signature))
    throw Declined("bad signature", "The signature does not match the digest and the bank's signature key.",
                   bankKey.empty()
                       ? "Check the digest, the signature and the imported key 145."
                       : "Check the digest, the signature and the modulus given with --bank-key.");
  return Json{{"signature", "good"}};
}

Json CardCommands::Encrypt(const std::string& sessionKey, const std::string& bankKey) {
  session_.Authenticate();
  UseBankKey(kKeyBankEncipher, bankKey);
  return Json{
      {"cryptogram", session_.EncryptSessionKey(kKeyBankEncipher,
                                                crypto::SecureString(sessionKey.begin(), sessionKey.end()))}};
}

Json CardCommands::Decrypt(const std::string& cryptogram) {
  session_.Authenticate();
  // The deciphered block is a temporary that ends with this statement; what remains is the key
  // copied out of it.
  const auto key = SessionKeyOf(session_.DecryptSessionKey(kKeyCustomerDecipher, cryptogram), CardKind());
  if (!key)
    throw Declined("no session key", "The cryptogram is not a session key of this card.",
                   "It was made for another key than the card's key 134, or it is not a cryptogram at all.");
  return Json{{"sessionKey", *key}};
}

Json CardCommands::ImportKey(long keyId, long number, long version, const std::string& modulus,
                             long certificateType, const std::string& certificate) {
  session_.Authenticate();
  const auto id = static_cast<LONG>(keyId);
  session_.ImportPublicKey(id, static_cast<LONG>(number), static_cast<LONG>(version), modulus,
                           static_cast<LONG>(certificateType), certificate);
  // State, number and version are read back after the import rather than echoed from the
  // arguments, so they show what the card reports.
  Json result{{"imported", keyId},
              {"state", KeyStateName(session_.KeyAttribute(id, kKeyAttributeState).value_or(""))},
              {"number", NumberOrNull(session_.KeyAttribute(id, kKeyAttributeNumber))},
              {"version", NumberOrNull(session_.KeyAttribute(id, kKeyAttributeVersion))}};
  // The hint names verify for the bank signature key and encrypt for any other key ID.
  if (CardKind() == "ZKA")
    result["note"] = "A ZKA card keeps this key only for this run: give it to " +
                     std::string(id == kKeyBankSignature ? "verify" : "encrypt") +
                     " with --bank-key MODULUS.";
  return result;
}

// With a keypad the change is left to the reader and no PIN is read through Pins(). Otherwise the
// PINs are typed at the prompts, and an empty or mismatched new one throws before authentication.
Json CardCommands::ChangePin() {
  if (session_.Keypad()) {
    session_.Authenticate();
    session_.ChangePinOnReader();
    return Json{{"PIN", "changed"}};
  }
  // All three PINs before the card sees any, so that a mistyped new one costs nothing.
  const crypto::SecureString current = session_.Pins().Read("PIN: ");
  const crypto::SecureString first = session_.Pins().Read("New PIN: ");
  if (first.empty())
    throw CLI::ValidationError("change-pin", "the new PIN is empty");
  const crypto::SecureString second = session_.Pins().Read("Repeat the new PIN: ");
  if (first != second)
    throw HostError(E_INVALIDARG, "The two new PINs differ.", "zevsec",
                    "Type the same new PIN twice; the old PIN stays valid.");
  // Uses the PIN already typed above, and must precede ChangePin, which is given only the new one.
  session_.AuthenticateWith(current);
  session_.ChangePin(&first);
  return Json{{"PIN", "changed"}};
}

} // namespace zev::tools
