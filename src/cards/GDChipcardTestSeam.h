// The one way tests and fuzz targets reach a GD card object's state and the steps that no
// operation shows on its own. Nothing in the module includes it.
#pragma once

#include "cards/GDChipcard.h"

namespace zev::cards {

class GDChipcardTestSeam {
public:
  explicit GDChipcardTestSeam(GDChipcard& card) : card_(card) {}

  // The length of the contact record read last; 0 before one was read.
  LONG& RecordLength() { return card_.recordLength_; }
  const Bstr& StatusResponse() const { return card_.statusResponse_; }
  LONG& VersionByte() { return card_.versionByte_; }
  bool WriteProtectionVerified() const { return card_.writeProtectionVerified_; }
  std::array<std::uint8_t, GDChipcard::kModulusBytes>& BankCipherModulus() {
    return card_.bankCipherModulus_;
  }
  std::array<std::uint8_t, GDChipcard::kModulusBytes>& BankSignatureModulus() {
    return card_.bankSignatureModulus_;
  }
  std::array<std::uint8_t, GDChipcard::kKeyStateBlockSize>& KeyStates() { return card_.keyStates_; }

  void VerifyWriteProtection() { card_.VerifyWriteProtection(); }
  std::uint8_t KeyReference(LONG keyId) const { return card_.KeyReference(keyId); }
  void ReadKeyStates() { card_.ReadKeyStates(); }
  std::uint16_t FindKeyEntry(std::uint8_t reference) { return card_.FindKeyEntry(reference); }

private:
  GDChipcard& card_;
};

} // namespace zev::cards
