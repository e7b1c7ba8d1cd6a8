/*
 * Plays a host that uses the module from first login to a login after a PIN change. RunHostSession
 * brings the keypad setting in line with the flags, logs in, reads parameters and key attributes,
 * uses and changes keys, writes the parameters from the given texts and changes the PIN. Results
 * go to the check callback and do not alter the course, so a failed call does not shorten the
 * session.
 */
#include "HostSession.h"

#include <cstdlib>

#include <windows.h>

#include "base/Bstr.h"

namespace zev::fuzz {

// Remembers the value last written, so repeated sessions with the same setting cost no registry
// access. This holds only while nothing else in the process changes the value.
void SetKeypadSetting(bool keypad) {
  // Neither 0 nor 1, so the first call writes in either case.
  static int current = -1;
  if (current == static_cast<int>(keypad))
    return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    std::abort();
  const char16_t* value = keypad ? u"1" : u"0";
  // The size counts bytes including the terminating zero: one digit and the zero are 2 units, or 4
  // bytes.
  RegSetValueExW(key, u"CardReaderClass2", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 2 * sizeof(char16_t));
  RegCloseKey(key);
  current = keypad;
}

// The check callback is a plain function pointer and must not be null; it gets the HRESULT of each
// call on the module. The texts may be fewer than kSessionTexts.
void RunHostSession(IZEVSecurity4& security, SessionFlags flags, const std::vector<std::u16string>& texts,
                    void (*check)(HRESULT)) {
  const Bstr pin(u"123456");
  // 40 hex digits, which is a digest of 20 bytes.
  const Bstr digest(u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  const Bstr sessionKey(u"00112233445566778899AABBCCDDEEFF");
  // 2 + 188 + 2 = 192 digits, or 96 bytes. The leading C3 sets the top bit, so the number has the
  // full 768 bits, and the final 01 makes it odd.
  const Bstr modulus(u"C3" + std::u16string(188, u'5') + u"01");
  const Bstr mediaId(flags.NoMediaId() ? u"" : u"1");

  // Written before the login, so that the registry and the login call chosen next agree.
  SetKeypadSetting(flags.Keypad());
  check(flags.Keypad() ? security.AuthenticateUI(mediaId.Get())
                       : security.Authenticate(mediaId.Get(), pin.Get()));

  for (const char16_t* name : {u"SecurityProcedureCode",
                               u"CanChangePassphrase",
                               u"SignatureID",
                               u"IsUniqueSignatureID",
                               u"ContactCapacity",
                               u"ContactIndex",
                               u"RandomBytes",
                               u"BankHash",
                               u"IsAuthenticated",
                               u"KeyTransmitStatus",
                               u"XML",
                               u"CID",
                               u"CountryCode",
                               u"BankCode",
                               u"UserID",
                               u"CustomerID",
                               u"BankUserID",
                               u"CommunicationsService",
                               u"CommunicationsAddress",
                               u"CommunicationsAddressSuffix",
                               u"CustomerSystemStatus",
                               u"SignatureMode",
                               u"SecurityProcedureVersion"}) {
    Bstr value;
    check(security.get_Parameter(Bstr(name).Get(), value.Put()));
  }
  // Five keys with six attributes each make 30 calls, whether or not the card has the key.
  for (const LONG keyId : {129, 134, 145, 150, 258})
    for (const LONG attribute : {1, 6, 7, 8, 9, 10}) {
      Bstr value;
      check(security.get_KeyAttribute(keyId, attribute, value.Put()));
    }

  Bstr result;
  check(security.SignMessageDigest(129, digest.Get(), result.Put()));
  // 16 + 176 digits give 96 bytes, the same length as the modulus above.
  check(security.DecryptSessionKey(134, Bstr(u"0123456789ABCDEF" + std::u16string(176, u'7')).Get(),
                                   result.Put()));
  check(security.EncryptSessionKey(150, sessionKey.Get(), result.Put()));
  VARIANT_BOOL good = VARIANT_FALSE;
  check(security.VerifySignature(145, digest.Get(), modulus.Get(), &good));
  check(security.ImportPublicKey(145, 1, 1, modulus.Get(), 0, nullptr));
  check(security.ImportPublicKey(150, 2, 1, modulus.Get(), 1, Bstr(u"3082000101").Get()));
  // Key states change only after the cryptographic calls: 134 has been used for decryption before
  // it is deactivated, and 150 for encryption before it is erased.
  check(security.ActivateKey(145));
  check(security.GeneratePrivateKey(129));
  check(security.DeactivateKey(134));
  check(security.EraseKey(150));

  // The order is part of the seed format, because text i is written to name i. Moving a name gives
  // existing seeds another meaning, and the list in the seed recorder has to follow. The spelling
  // PepareNewContact is the name passed to the module.
  const char16_t* const names[kSessionTexts] = {u"BankCode",
                                                u"UserID",
                                                u"CustomerID",
                                                u"CommunicationsAddress",
                                                u"CommunicationsAddressSuffix",
                                                u"CountryCode",
                                                u"BankUserID",
                                                u"CommunicationsService",
                                                u"SignatureMode",
                                                u"BankHash",
                                                u"KeyTransmitStatus",
                                                u"SecurityProcedureVersion",
                                                u"ContactIndex",
                                                u"PepareNewContact",
                                                u"EraseCurrentContact"};
  // A missing text is sent as an empty string, so a short list still leads to the same number of
  // calls.
  for (std::size_t i = 0; i < kSessionTexts; ++i)
    check(security.put_Parameter(Bstr(names[i]).Get(), Bstr(i < texts.size() ? texts[i] : u"").Get()));

  // A null PIN stands for entry at the reader. The temporary Bstr lives until the end of the whole
  // statement, so its pointer stays valid during the call.
  check(security.ChangePassphrase(flags.NewPinOnReader() ? nullptr : Bstr(u"654321").Get()));
  // The second login without keypad passes the new PIN, so it depends on whether the change before
  // it took effect.
  check(flags.Keypad() ? security.AuthenticateUI(mediaId.Get())
                       : security.Authenticate(mediaId.Get(), Bstr(u"654321").Get()));
}

} // namespace zev::fuzz
