// The demo's steps on one virtual card: each step a method that returns what it shows and throws
// when the module or the card does not do what a bank expects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RsaKeyPair.h"
#include "SecuritySession.h"
#include "sim/VirtualCard.h"

namespace zev::tools {

class DemoCard {
public:
  DemoCard(const sim::VirtualCardKind& kind, const std::string& image);

  struct Step {
    std::string title;
    std::string (DemoCard::*run)();
    bool gate = false; // the steps after it need it to pass
  };
  // In order, from the new card to the login with the changed PIN.
  std::vector<Step> Steps() const;

private:
  std::string CreateCard();
  std::string Authenticate();
  std::string ContactXml();
  std::string ListKeys();
  std::string ImportBankKeys();
  std::string EncryptForTheBank();
  std::string DecryptOnTheCard();
  std::string Sign();
  std::string VerifyBankSignature();
  std::string ChangeContactField();
  std::string ChangePinAndLogInAgain();

  SecuritySession& Session();

  const sim::VirtualCardKind& kind_;
  std::string kindName_;
  bool zka_;
  std::size_t bankKeyBits_;
  SessionOptions options_;
  std::optional<SecuritySession> session_;
  std::optional<RsaKeyPair> bankSignature_;
  std::optional<RsaKeyPair> bankEncipher_;
};

} // namespace zev::tools
