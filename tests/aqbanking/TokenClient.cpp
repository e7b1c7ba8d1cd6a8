// A banking program's use of the crypt token "zevsecurity" through gwenhywfar's public
// crypt-token API, on the card in READER:
//   aqbanking_token_client READER orlanet|gd|zka    (PINs on standard input: a wrong one, the right one)
//   aqbanking_token_client --check [NAME]           AqBanking's "check chip card": the plugin
//                                                   manager asks every card plugin; prints
//                                                   "<code> <type> <name>"
// A wrong PIN must be refused with the tries left; a signature into a buffer too small must be
// refused before the card signs; then a signature checked with the card's public key, a session key
// enciphered for the card's key and deciphered by the card, bank keys imported with SetKeyInfo, a session key
// enciphered for the bank and a bank signature verified. Prints one line per step; exit 0 when all passed.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <gwenhywfar/ctplugin.h>
#include <gwenhywfar/gui_be.h>
#include <gwenhywfar/gwenhywfar.h>

#include "DemoCrypto.h"
#include "RsaKeyPair.h"

namespace {

using zev::tools::Bytes;
using zev::tools::DemoCrypto;
using zev::tools::RsaKeyPair;

// Holds the text of the latest message box and is overwritten by the next, so a step has to read
// it right after the call that raised it.
std::string lastMessage;
// Counts entries into NextPin, including those that end without a PIN. main compares it before and
// after an Open to prove that no PIN was asked for.
int pinRequests = 0;

// gwenhywfar's password callback. Each request takes the next line of standard input, so the order
// of the lines decides which Open gets the wrong PIN and which the right one.
int GWENHYWFAR_CB NextPin(GWEN_GUI*, uint32_t, const char*, const char*, const char*, char* buffer, int,
                          int maxLen, GWEN_GUI_PASSWORD_METHOD, GWEN_DB_NODE*, uint32_t) {
  ++pinRequests;
  std::string line;
  // The terminating zero needs a place too: with maxLen 8, a line of 7 characters fits and one of
  // 8 is refused. The end of the input counts as the user giving up.
  if (!std::getline(std::cin, line) || line.size() >= static_cast<std::size_t>(maxLen))
    return GWEN_ERROR_USER_ABORTED;
  // The extra byte is the terminating zero that c_str() supplies.
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  // Overwrites this function's own copy of the PIN before the string releases its memory; the copy
  // in buffer is left to the caller.
  std::fill(line.begin(), line.end(), '\0');
  return 0;
}

// Stands in for a message box: it keeps the text and answers 1, the first button, so the program
// runs without a user.
int GWENHYWFAR_CB KeepMessage(GWEN_GUI*, uint32_t, const char*, const char* text, const char*, const char*,
                              const char*, uint32_t) {
  // Assigning a null pointer to a std::string is undefined, so a missing text becomes an empty
  // one.
  lastMessage = text ? text : "";
  return 1;
}

int failures = 0;

// Reports and counts but does not stop, so later steps still run after a failure. Code that
// depends on an earlier result must guard itself, as Run does after the second Open.
void Step(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "OK  " : "FAIL", what.c_str());
  if (!ok)
    ++failures;
}

// Returns a copy of the modulus, or nothing when the token has no such key or the key shows no
// modulus. Callers use the empty result as the sign of a missing key.
Bytes ModulusOf(GWEN_CRYPT_TOKEN* token, uint32_t id) {
  const GWEN_CRYPT_TOKEN_KEYINFO* info = GWEN_Crypt_Token_GetKeyInfo(token, id, 0xFFFFFFFF, 0);
  if (!info || !GWEN_Crypt_Token_KeyInfo_GetModulusData(info))
    return {};
  const uint8_t* data = GWEN_Crypt_Token_KeyInfo_GetModulusData(info);
  return Bytes(data, data + GWEN_Crypt_Token_KeyInfo_GetModulusLen(info));
}

// Describes the public half of a bank key to the token. The exponent bytes 01 00 01 are 65537,
// most significant first. The key info belongs to this function and is freed whether or not the
// token accepts it.
int Import(GWEN_CRYPT_TOKEN* token, uint32_t id, const RsaKeyPair& key) {
  static const uint8_t exponent[] = {0x01, 0x00, 0x01};
  const Bytes modulus = key.Modulus();
  GWEN_CRYPT_TOKEN_KEYINFO* info =
      GWEN_Crypt_Token_KeyInfo_new(id, GWEN_Crypt_CryptAlgoId_Rsa, static_cast<int>(modulus.size()));
  GWEN_Crypt_Token_KeyInfo_SetModulus(info, modulus.data(), static_cast<uint32_t>(modulus.size()));
  GWEN_Crypt_Token_KeyInfo_SetExponent(info, exponent, sizeof exponent);
  GWEN_Crypt_Token_KeyInfo_SetKeyNumber(info, 1);
  GWEN_Crypt_Token_KeyInfo_SetKeyVersion(info, 2);
  // Marks the four fields set above as present in the key info.
  GWEN_Crypt_Token_KeyInfo_SetFlags(
      info, GWEN_CRYPT_TOKEN_KEYFLAGS_HASMODULUS | GWEN_CRYPT_TOKEN_KEYFLAGS_HASEXPONENT |
                GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYNUMBER | GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYVERSION);
  const int rc = GWEN_Crypt_Token_SetKeyInfo(token, id, info, 0);
  GWEN_Crypt_Token_KeyInfo_free(info);
  return rc;
}

// Runs the steps in an order they depend on: PIN, signature, decipherment, import of the bank
// keys, then the two operations that use those keys. With zka the checks use PKCS#1 blocks,
// otherwise ISO 9796 signatures and zero-padded session keys.
void Run(GWEN_CRYPT_TOKEN* token, bool zka) {
  int rc = GWEN_Crypt_Token_Open(token, 0, 0);
  // The search comes first because back() must not be called on an empty string. Two tries left
  // presumes a card whose PIN counter was full: one that has already seen a wrong PIN fails this
  // step.
  Step(rc == GWEN_ERROR_BAD_PIN_2_LEFT && lastMessage.find("PIN-Versuche") != std::string::npos &&
           lastMessage.back() == '2',
       "a wrong PIN is refused with 2 tries left (" + std::to_string(rc) + "): " + lastMessage);
  rc = GWEN_Crypt_Token_Open(token, 0, 0);
  Step(rc == 0, "the right PIN opens the token (" + std::to_string(rc) + ")");
  // The remaining steps need an open token. Nothing has been allocated yet, so returning here
  // leaves nothing to free.
  if (rc != 0)
    return;

  // One object serves the four kinds of operation below. With no padding named, the token is
  // handed the bare 20-byte digest or 16-byte session key.
  GWEN_CRYPT_PADDALGO* padding = GWEN_Crypt_PaddAlgo_new(GWEN_Crypt_PaddAlgoId_None);
  const Bytes signKey = ModulusOf(token, 129);
  const Bytes digest = DemoCrypto::RandomBytes(20);
  const GWEN_CRYPT_TOKEN_KEYINFO* signInfo = GWEN_Crypt_Token_GetKeyInfo(token, 129, 0xFFFFFFFF, 0);
  // Read before the first Sign, so that the counter can show whether the refused call reached the
  // card.
  const uint32_t before = signInfo ? GWEN_Crypt_Token_KeyInfo_GetSignCounter(signInfo) : 0;
  uint8_t signature[512];
  // Only the declared length is short, not the array: a 96-byte modulus gives 95.
  uint32_t signatureLength = static_cast<uint32_t>(signKey.size()) - 1, counter = 0;
  rc =
      GWEN_Crypt_Token_Sign(token, 129, padding, digest.data(), 20, signature, &signatureLength, &counter, 0);
  Step(rc == GWEN_ERROR_BUFFER_OVERFLOW,
       "Sign into a buffer one byte short of the key is refused (" + std::to_string(rc) + ")");
  // The length is passed by pointer and still holds the short value or what the refused call left
  // there, so it has to be set again.
  signatureLength = sizeof signature;
  rc =
      GWEN_Crypt_Token_Sign(token, 129, padding, digest.data(), 20, signature, &signatureLength, &counter, 0);
  // With a counter of 7 before, this signature must carry 8. A 9 would mean that the refused call
  // had made the card sign as well.
  Step(rc == 0 && counter == before + 1, "the refused Sign left the signature counter as it was (" +
                                             std::to_string(before) + ", then " + std::to_string(counter) +
                                             ")");
  // After a failed Sign this takes zero bytes, so the uninitialised array is not read.
  Bytes made(signature, signature + (rc == 0 ? signatureLength : 0));
  const auto verified = [&](const Bytes& candidate) {
    return !signKey.empty() && (zka ? DemoCrypto::VerifyPkcs1Sha1(signKey, digest, candidate)
                                    : DemoCrypto::VerifyIso9796(signKey, digest, candidate));
  };
  // One flipped bit in the middle byte. Without this second candidate, a check that accepts
  // everything would pass.
  Bytes forged = made;
  if (!forged.empty())
    forged[forged.size() / 2] ^= 0x01;
  Step(rc == 0 && verified(made) && !verified(forged),
       "Sign with key 129 gives a signature the card's public key verifies, sequence counter " +
           std::to_string(counter));

  const Bytes decipherKey = ModulusOf(token, 134);
  const Bytes sessionKey = DemoCrypto::RandomBytes(16);
  if (!decipherKey.empty()) {
    // The block is as long as the modulus, and the public operation on it plays the bank's part
    // with the card's key.
    const Bytes block = zka ? DemoCrypto::Pkcs1Type2Block(sessionKey, decipherKey.size())
                            : DemoCrypto::ZeroPaddedBlock(sessionKey, decipherKey.size());
    const Bytes cryptogram = DemoCrypto::PublicOperation(decipherKey, block);
    uint8_t plain[512];
    uint32_t plainLength = sizeof plain;
    rc = GWEN_Crypt_Token_Decipher(token, 134, padding, cryptogram.data(),
                                   static_cast<uint32_t>(cryptogram.size()), plain, &plainLength, 0);
    // plain is read only after success. The comparison covers the returned length, so padding left
    // in front of the 16 bytes fails the step.
    Step(rc == 0 && Bytes(plain, plain + plainLength) == sessionKey,
         "Decipher with key 134 recovers a session key enciphered for the card");
  } else {
    // A missing key is counted as a failure here instead of the decipher step silently dropping
    // out.
    Step(false, "key 134 shows a modulus");
  }

  // The bank keys get the length of the card's signature key, such as 96 bytes for 768 bits; 768
  // is also used when that key showed no modulus.
  const int bits = static_cast<int>(signKey.empty() ? 768 : signKey.size() * 8);
  const RsaKeyPair bankSignature = RsaKeyPair::Generate(bits);
  const RsaKeyPair bankEncipher = RsaKeyPair::Generate(bits);
  // The moduli are read back only when both imports succeeded, and must equal the generated ones
  // byte for byte.
  Step(Import(token, 145, bankSignature) == 0 && Import(token, 150, bankEncipher) == 0 &&
           ModulusOf(token, 145) == bankSignature.Modulus() &&
           ModulusOf(token, 150) == bankEncipher.Modulus(),
       "SetKeyInfo imports the bank keys 145 and 150; GetKeyInfo shows their moduli");

  uint8_t cryptogram[512];
  uint32_t cryptogramLength = sizeof cryptogram;
  rc =
      GWEN_Crypt_Token_Encipher(token, 150, padding, sessionKey.data(), 16, cryptogram, &cryptogramLength, 0);
  bool recovered = false;
  if (rc == 0) {
    const Bytes block = bankEncipher.PrivateOperation(Bytes(cryptogram, cryptogram + cryptogramLength));
    // Only the last 16 bytes are compared, so the check holds for zero and for random padding. The
    // size test must come first, or end() - 16 could lie before the block.
    recovered = block.size() >= 16 && Bytes(block.end() - 16, block.end()) == sessionKey;
  }
  Step(recovered, "Encipher with key 150 gives a cryptogram the bank deciphers to the session key");

  // Signs with the private half of the key just imported as 145, in the format the token is
  // expected to verify.
  const Bytes bankSigned =
      zka ? bankSignature.PrivateOperation(DemoCrypto::Pkcs1Sha1Block(digest, bankSignature.Size()))
          : DemoCrypto::SignIso9796(bankSignature, digest);
  Bytes otherDigest = digest;
  otherDigest[0] ^= 0xFF;
  const int good = GWEN_Crypt_Token_Verify(token, 145, padding, digest.data(), 20, bankSigned.data(),
                                           static_cast<uint32_t>(bankSigned.size()), 0, 0);
  const int bad = GWEN_Crypt_Token_Verify(token, 145, padding, otherDigest.data(), 20, bankSigned.data(),
                                          static_cast<uint32_t>(bankSigned.size()), 0, 0);
  // The second call must fail with exactly GWEN_ERROR_VERIFY; another error, such as a lost card,
  // would not show that the signature was refused.
  Step(good == 0 && bad == GWEN_ERROR_VERIFY,
       "Verify with key 145 accepts the bank's signature and refuses it for another digest (" +
           std::to_string(good) + ", " + std::to_string(bad) + ")");

  GWEN_Crypt_PaddAlgo_free(padding);
  Step(GWEN_Crypt_Token_Close(token, 0, 0) == 0, "Close releases the card");
}

} // namespace

// The token buffer goes in with the wanted name, or empty when none is given, and both buffers are
// printed after the call. An empty one prints as "-", which keeps three columns in the output.
int Check(GWEN_PLUGIN_MANAGER* manager, const char* name) {
  GWEN_BUFFER* type = GWEN_Buffer_new(nullptr, 64, 0, 1);
  GWEN_BUFFER* token = GWEN_Buffer_new(nullptr, 64, 0, 1);
  if (name)
    GWEN_Buffer_AppendString(token, name);
  const int rc =
      GWEN_Crypt_Token_PluginManager_CheckToken(manager, GWEN_Crypt_Token_Device_Card, type, token, 0);
  std::printf("%d %s %s\n", rc, GWEN_Buffer_GetUsedBytes(type) ? GWEN_Buffer_GetStart(type) : "-",
              GWEN_Buffer_GetUsedBytes(token) ? GWEN_Buffer_GetStart(token) : "-");
  GWEN_Buffer_free(token);
  GWEN_Buffer_free(type);
  return rc == 0 ? 0 : 1;
}

// Exit status 2 means wrong arguments, 1 a failed step or check, 0 success.
int main(int argc, char** argv) {
  const bool check = argc >= 2 && std::strcmp(argv[1], "--check") == 0;
  // --check takes at most one name, so argc is 2 or 3; the other form needs exactly a reader and a
  // card kind.
  if (check ? argc > 3 : argc != 3) {
    std::fprintf(stderr, "usage: %s READER orlanet|gd|zka (PINs on standard input) | --check [NAME]\n",
                 argv[0]);
    return 2;
  }
  GWEN_Init();
  GWEN_GUI* gui = GWEN_Gui_new();
  GWEN_Gui_SetGetPasswordFn(gui, NextPin);
  GWEN_Gui_SetMessageBoxFn(gui, KeepMessage);
  // The callbacks have to be in place before a token is opened, since PIN requests and messages go
  // through this GUI.
  GWEN_Gui_SetGui(gui);

  GWEN_PLUGIN_MANAGER* manager = GWEN_PluginManager_FindPluginManager(GWEN_CRYPT_TOKEN_PLUGIN_TYPENAME);
  if (check) {
    const int rc = manager ? Check(manager, argc == 3 ? argv[2] : nullptr) : 1;
    // The GUI is unregistered before it is freed, and the library is shut down last.
    GWEN_Gui_SetGui(nullptr);
    GWEN_Gui_free(gui);
    GWEN_Fini();
    return rc;
  }
  // A missing manager or plugin passes on as null, so the step below reports it and nothing is
  // called on a null pointer.
  GWEN_PLUGIN* plugin = manager ? GWEN_PluginManager_GetPlugin(manager, "zevsecurity") : nullptr;
  GWEN_CRYPT_TOKEN* token = plugin ? GWEN_Crypt_Token_Plugin_CreateToken(plugin, argv[1]) : nullptr;
  Step(token != nullptr, "gwenhywfar loads the plugin zevsecurity and creates a token for the reader");
  if (token) {
    Run(token, std::strcmp(argv[2], "zka") == 0);
    GWEN_Crypt_Token_free(token);
  }
  // A token named by another card's number: refused before any PIN is asked.
  GWEN_CRYPT_TOKEN* other =
      plugin ? GWEN_Crypt_Token_Plugin_CreateToken(plugin, "00112233445566778899AABB") : nullptr;
  if (other) {
    // Run has already raised the count, so only the difference across this Open tells whether a
    // PIN was asked for.
    const int asked = pinRequests;
    const int rc = GWEN_Crypt_Token_Open(other, 0, 0);
    Step(rc == GWEN_ERROR_BAD_NAME && pinRequests == asked &&
             lastMessage.find("00112233445566778899AABB dieses Benutzers") != std::string::npos,
         "a token of another card's number is refused without a PIN (" + std::to_string(rc) +
             "): " + lastMessage);
    GWEN_Crypt_Token_free(other);
  }
  GWEN_Gui_SetGui(nullptr);
  GWEN_Gui_free(gui);
  GWEN_Fini();
  return failures == 0 ? 0 : 1;
}
