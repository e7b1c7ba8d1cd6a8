// The one way tests and fuzz targets reach a ZKA card object's state and the steps that no
// operation shows on its own. Nothing in the module includes it.
#pragma once

#include <vector>

#include "cards/KavioZKAChipcard.h"

namespace zev::cards {

class ZKAChipcardTestSeam {
public:
  explicit ZKAChipcardTestSeam(ZKAChipcard& card) : card_(card) {}

  std::vector<NotepadRecord>& NotepadCache() { return card_.notepadCache_; }
  std::size_t& NotepadRecordsRead() { return card_.notepadRecordsRead_; }
  Bstr& BankHash() { return card_.bankHash_; }
  Bstr& BankName() { return card_.bankName_; }
  Bstr& KeyTransmitStatus() { return card_.keyTransmitStatus_; }
  Bstr& KeyNumbersAndVersions() { return card_.keyNumbersAndVersions_; }
  bool& KeyDataRead() { return card_.keyDataRead_; }
  bool& TwoKeyCard() { return card_.twoKeyCard_; }
  const crypto::Bytes& BankCipherKey() const { return card_.bankCipherKey_; }
  const crypto::Bytes& BankSignatureKey() const { return card_.bankSignatureKey_; }

  void ReadCardKeys() { card_.ReadCardKeys(); }
  crypto::Bytes ReadBinaryFile() { return card_.ReadBinaryFile(); }
  crypto::Bytes ReadDerObject() { return card_.ReadDerObject(); }
  crypto::Bytes ReadPublicModulus() { return card_.ReadPublicModulus(); }
  // The record a store of the card object's current contact writes.
  crypto::Bytes CurrentRecord() const {
    return BuildNotepadRecord(card_.NotepadRecordFor(card_.CurrentContact()));
  }

private:
  ZKAChipcard& card_;
};

} // namespace zev::cards
