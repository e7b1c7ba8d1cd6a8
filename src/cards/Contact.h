// The texts of one contact, as the host reads and writes them through the module's parameters.
#pragma once

#include "base/OleString.h"
#include "errors/Bstr.h"

namespace zev::cards {

struct Contact {
  Bstr CountryCode;
  Bstr BankCode;
  Bstr UserID;
  Bstr CustomerID;
  Bstr BankUserID;
  Bstr CommunicationsService;
  Bstr CommunicationsAddress;
  Bstr CommunicationsAddressSuffix;

  // The field the parameter of that name reads and writes; nullptr for any other name.
  static Bstr Contact::*Field(OleStringView name);
};

} // namespace zev::cards
