#include "cards/Contact.h"

#include <utility>

namespace zev::cards {

Bstr Contact::*Contact::Field(OleStringView name) {
  static const std::pair<OleStringView, Bstr Contact::*> kFields[] = {
      {OLESTR("CountryCode"), &Contact::CountryCode},
      {OLESTR("BankCode"), &Contact::BankCode},
      {OLESTR("UserID"), &Contact::UserID},
      {OLESTR("CustomerID"), &Contact::CustomerID},
      {OLESTR("BankUserID"), &Contact::BankUserID},
      {OLESTR("CommunicationsService"), &Contact::CommunicationsService},
      {OLESTR("CommunicationsAddress"), &Contact::CommunicationsAddress},
      {OLESTR("CommunicationsAddressSuffix"), &Contact::CommunicationsAddressSuffix},
  };
  for (const auto& [fieldName, field] : kFields)
    if (fieldName == name)
      return field;
  return nullptr;
}

} // namespace zev::cards
