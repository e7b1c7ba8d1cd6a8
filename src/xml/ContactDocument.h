// The <Contact/> document of a card's current contact, as get_Parameter("XML") returns it.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include "base/Bstr.h"

namespace zev::xml {

struct ContactDocumentFields {
  LONG SecurityMediaID = 0;
  const char* Type = nullptr; // "GD", "Orlanet" or "ZKA"
  BSTR CountryCode = nullptr;
  BSTR BankCode = nullptr;
  BSTR UserID = nullptr;
  BSTR CustomerID = nullptr;
  BSTR BankUserID = nullptr;
  bool HasZkaElements = false;
  BSTR BankHash = nullptr;
  BSTR BankName = nullptr;
  BSTR KeyTransmitStatus = nullptr;
  BSTR CommunicationsService = nullptr;
  BSTR CommunicationsAddress = nullptr;
  BSTR CommunicationsAddressSuffix = nullptr;
};

// The serialised document; Type and the further elements only when BankCode and UserID are
// both non-empty (each text taken up to its first zero character).
Bstr BuildContactDocument(const ContactDocumentFields& fields);

} // namespace zev::xml
