// The crypt token "zevsecurity": gwenhywfar's token operations on a banking card through the
// security module. One context per contact slot that holds a bank code and a user ID (id = slot);
// the key IDs are the module's (129, 134, 145, 150) and mean the keys of the current contact,
// the one selected at login or by the last SetContext.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The header declares the inheritance functions of the token outside its extern "C" block.
extern "C" {
#include <gwenhywfar/ct_be.h>
}

#include "ModuleError.h"
#include "ModuleSession.h"

namespace zev::hosts::aqbanking {

class CardToken {
public:
  explicit CardToken(GWEN_CRYPT_TOKEN* token) : token_(token) {}
  ~CardToken();
  CardToken(const CardToken&) = delete;
  CardToken& operator=(const CardToken&) = delete;

  // Makes a gwenhywfar token of this type whose operations land here.
  static GWEN_CRYPT_TOKEN* Create(const char* typeName, const char* tokenName);

  int Open(uint32_t gid);
  int Close();
  int GetContextIdList(uint32_t* ids, uint32_t* count, uint32_t gid);
  const GWEN_CRYPT_TOKEN_CONTEXT* GetContext(uint32_t id, uint32_t gid);
  int SetContext(uint32_t id, const GWEN_CRYPT_TOKEN_CONTEXT* context, uint32_t gid);
  int GetKeyIdList(uint32_t* ids, uint32_t* count);
  const GWEN_CRYPT_TOKEN_KEYINFO* GetKeyInfo(uint32_t id, uint32_t gid);
  int SetKeyInfo(uint32_t id, const GWEN_CRYPT_TOKEN_KEYINFO* info, uint32_t gid);
  int Sign(uint32_t keyId, const uint8_t* digest, uint32_t digestLength, uint8_t* signature,
           uint32_t* signatureLength, uint32_t* sequenceCounter, uint32_t gid);
  int Verify(uint32_t keyId, const uint8_t* digest, uint32_t digestLength, const uint8_t* signature,
             uint32_t signatureLength, uint32_t gid);
  int Encipher(uint32_t keyId, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength,
               uint32_t gid);
  int Decipher(uint32_t keyId, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength,
               uint32_t gid);
  int GenerateKey(uint32_t keyId, uint32_t gid);
  int ChangePin(int admin, uint32_t gid);

private:
  struct ContextFree {
    void operator()(GWEN_CRYPT_TOKEN_CONTEXT* context) const { GWEN_Crypt_Token_Context_free(context); }
  };
  struct KeyInfoFree {
    void operator()(GWEN_CRYPT_TOKEN_KEYINFO* info) const { GWEN_Crypt_Token_KeyInfo_free(info); }
  };
  using ContextPtr = std::unique_ptr<GWEN_CRYPT_TOKEN_CONTEXT, ContextFree>;
  using KeyInfoPtr = std::unique_ptr<GWEN_CRYPT_TOKEN_KEYINFO, KeyInfoFree>;

  // The reader name or the card number the token was made with (GWEN_Crypt_Token_GetTokenName).
  std::string TokenName() const;
  std::string PinToken() const;
  // Shows the module's description to the user and logs it; returns the gwenhywfar code.
  int Report(const ModuleError& error, uint32_t gid) const;
  int Report(int code, const std::string& text, uint32_t gid) const;
  // The reader to open: the one the token names, or the one holding the card of the token's number
  // (which a token made without a name takes from the card found).
  int FindReader(std::string& reader, uint32_t gid);
  int LoginWithPin(uint32_t gid);
  // The size of a signature with the key: its modulus length, 0 when the card does not show it.
  std::size_t SignatureBytes(uint32_t keyId, uint32_t gid);
  void SelectContact(long slot);
  void LoadContexts();
  KeyInfoPtr ReadKeyInfo(uint32_t id);
  void Forget();

  GWEN_CRYPT_TOKEN* token_;
  std::unique_ptr<ModuleSession> session_;
  bool keypad_ = false;
  long currentSlot_ = 0;
  bool contextsLoaded_ = false;
  std::vector<uint32_t> contextIds_;
  std::map<uint32_t, ContextPtr> contexts_;
  std::map<uint32_t, KeyInfoPtr> keyInfos_;
  std::set<uint32_t> freshKeys_;                   // key infos read since the last change of contact or key
  std::map<uint32_t, std::size_t> signatureBytes_; // kept across signatures, which change no modulus
};

} // namespace zev::hosts::aqbanking
