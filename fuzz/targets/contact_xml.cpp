// The contact document with arbitrary card texts (one byte per character, as cards give them):
// it must be well-formed XML, and parsing it back must give every text unchanged - up to its first
// zero character, where card texts end, and without the control characters XML cannot carry.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <windows.h>

#include "base/Bstr.h"
#include "support/FuzzEnvironment.h"
#include "support/FuzzInput.h"
#include "xml/ContactDocument.h"

using namespace zev;

namespace {

// Converts in two passes: the first call, given no output buffer, returns the byte count, and the
// second fills a string of that size. Because the length is passed explicitly, no terminator is
// counted or written. Empty text returns early because the conversion treats a length of zero as
// an error.
std::string Utf8(std::u16string_view text) {
  if (text.empty())
    return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Without a zero character find gives npos, and substr then keeps the whole text. "AB", zero, "C"
// gives "AB".
std::u16string UpToZero(const std::u16string& text) {
  return text.substr(0, text.find(u'\0'));
}

// Cuts at the first zero, then drops the controls below 0x20 except tab, line feed and carriage
// return: "A", 0x01, tab, "B" becomes "A", tab, "B". A kept carriage return must come back as
// itself, though XML parsers turn a literal one into a line feed, so the document has to carry it
// as a character reference.
std::u16string Expected(std::u16string_view text) {
  std::u16string out;
  for (const char16_t c : UpToZero(std::u16string(text)))
    if (c == u'\t' || c == u'\n' || c == u'\r' || c >= 0x20)
      out.push_back(c);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzFolder();
  fuzz::FuzzInput input(data, size);
  static const char* const kTypes[] = {"GD", "Orlanet", "ZKA"};
  const std::uint8_t flags = input.Byte();
  const char* const names[] = {"CountryCode",
                               "BankCode",
                               "UserID",
                               "CustomerID",
                               "BankUserID",
                               "BankHash",
                               "BankName",
                               "KeyTransmitStatus",
                               "CommunicationsService",
                               "CommunicationsAddress",
                               "CommunicationsAddressSuffix"};
  // These objects own the strings. The fields below only borrow their pointers, so the array must
  // stay alive and unchanged until the document is built.
  Bstr texts[11];
  for (Bstr& text : texts)
    text = Bstr(input.Text());

  xml::ContactDocumentFields fields;
  // Centres the number on zero so that negative IDs occur too: a word of 0 gives -32768, 0x8001
  // gives 1.
  fields.SecurityMediaID = static_cast<LONG>(input.Word()) - 0x8000;
  // The type and the ZKA switch come from the same byte but do not depend on each other: flags 4
  // gives "Orlanet" (4 % 3 is 1) with the ZKA elements on.
  fields.Type = kTypes[flags % 3];
  fields.HasZkaElements = flags & 4;
  // Must keep the order of names, since one index links name, text and slot in the checks below.
  BSTR* const slots[] = {&fields.CountryCode,
                         &fields.BankCode,
                         &fields.UserID,
                         &fields.CustomerID,
                         &fields.BankUserID,
                         &fields.BankHash,
                         &fields.BankName,
                         &fields.KeyTransmitStatus,
                         &fields.CommunicationsService,
                         &fields.CommunicationsAddress,
                         &fields.CommunicationsAddressSuffix};
  for (int i = 0; i < 11; ++i)
    *slots[i] = texts[i].Get();

  const Bstr document = xml::BuildContactDocument(fields);
  const std::string utf8 = Utf8(document.View());
  xmlDocPtr parsed = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!parsed)
    std::abort();
  std::map<std::string, std::string> found;
  for (xmlNodePtr child = xmlDocGetRootElement(parsed)->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE)
      continue;
    xmlChar* content = xmlNodeGetContent(child);
    found[reinterpret_cast<const char*>(child->name)] = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
  }
  xmlFreeDoc(parsed);

  // A missing element is inserted here as an empty string, which never equals a number, so absence
  // aborts too.
  if (found["SecurityMediaID"] != std::to_string(fields.SecurityMediaID))
    std::abort();
  // Texts 1 and 2 are BankCode and UserID. If either is empty before its first zero, the document
  // may hold SecurityMediaID alone. A text of control characters only still counts as present
  // here.
  const bool complete = !UpToZero(std::u16string(texts[1].View())).empty() &&
                        !UpToZero(std::u16string(texts[2].View())).empty();
  // The comma expression gives the abort branch an int value, as the conditional operator needs.
  if (!complete)
    return found.size() == 1 ? 0 : (std::abort(), 0);
  if (found["Type"] != fields.Type)
    std::abort();
  for (int i = 0; i < 11; ++i) {
    const bool zkaOnly = i >= 5 && i <= 7;
    // Looks up with find, not [], so that an absent element stays distinct from an empty one: an
    // empty text must still produce its element.
    const auto entry = found.find(names[i]);
    if (zkaOnly && !fields.HasZkaElements) {
      if (entry != found.end())
        std::abort();
      continue;
    }
    if (entry == found.end() || entry->second != Utf8(Expected(texts[i].View())))
      std::abort();
  }
  return 0;
}
