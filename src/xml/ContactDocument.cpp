/*
 * Builds the contact XML by loading a bare root element and setting one child per field.
 * SecurityMediaID is written in every case; without a bank code or user ID nothing follows it. The
 * remaining texts go through a table whose order is the order of the new children.
 */
#include "xml/ContactDocument.h"

#include <string>
#include <string_view>

#include "base/OleString.h"
#include "xml/XmlTools.h"

namespace zev::xml {

namespace {

// Card fields may carry a zero character; the text ends there.
OleStringView UpToZero(BSTR text) {
  const OleStringView all = text ? OleStringView(text, SysStringLen(text)) : OleStringView();
  return all.substr(0, all.find(OLESTR('\0')));
}

} // namespace

Bstr BuildContactDocument(const ContactDocumentFields& fields) {
  // LoadXML returns nothing only for an empty text, so value() holds for this literal.
  XmlDocument document = LoadXML(Bstr(OLESTR("<Contact/>")).Get()).value();
  const XmlElement root = document.DocumentElement();
  SetChildText(root, "SecurityMediaID", std::to_string(fields.SecurityMediaID).c_str());
  if (UpToZero(fields.BankCode).empty() || UpToZero(fields.UserID).empty())
    return document.Xml();

  SetChildText(root, "Type", fields.Type);
  const struct {
    const char* name;
    BSTR text;
    bool zkaOnly;
  } elements[] = {
      {"CountryCode", fields.CountryCode, false},
      {"BankCode", fields.BankCode, false},
      {"UserID", fields.UserID, false},
      {"CustomerID", fields.CustomerID, false},
      {"BankUserID", fields.BankUserID, false},
      {"BankHash", fields.BankHash, true},
      {"BankName", fields.BankName, true},
      {"KeyTransmitStatus", fields.KeyTransmitStatus, true},
      {"CommunicationsService", fields.CommunicationsService, false},
      {"CommunicationsAddress", fields.CommunicationsAddress, false},
      {"CommunicationsAddressSuffix", fields.CommunicationsAddressSuffix, false},
  };
  for (const auto& element : elements) {
    if (element.zkaOnly && !fields.HasZkaElements)
      continue;
    // A null or empty field still gets its element, with no text in it.
    SetChildText(root, element.name, Bstr(UpToZero(element.text)));
  }
  return document.Xml();
}

} // namespace zev::xml
