#include "HostSession.h"

#include <cstdlib>
#include <string_view>

#include <windows.h>

#include "errors/Bstr.h"

namespace zev::fuzz {

namespace {

// The interface's names are ASCII: one UTF-16 unit per character.
Bstr Name(std::string_view ascii) {
  const std::u16string wide(ascii.begin(), ascii.end());
  return Bstr(OleStringView(wide));
}

} // namespace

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

void RunHostSession(IZEVSecurity4& security, SessionFlags flags, const std::vector<std::u16string>& texts,
                    void (*check)(HRESULT)) {
  const Bstr pin(u"123456");
  const Bstr digest(u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  const Bstr sessionKey(u"00112233445566778899AABBCCDDEEFF");
  const Bstr modulus(u"C3" + std::u16string(188, u'5') + u"01");
  const Bstr mediaId(flags.NoMediaId() ? u"" : u"1");

  SetKeypadSetting(flags.Keypad());
  check(flags.Keypad() ? security.AuthenticateUI(mediaId.Get())
                       : security.Authenticate(mediaId.Get(), pin.Get()));

  for (const char* name : {kParameterSecurityProcedureCode,
                           kParameterCanChangePassphrase,
                           kParameterSignatureId,
                           kParameterIsUniqueSignatureId,
                           kParameterContactCapacity,
                           kParameterContactIndex,
                           kParameterRandomBytes,
                           kParameterBankHash,
                           kParameterIsAuthenticated,
                           kParameterKeyTransmitStatus,
                           kParameterXml,
                           kParameterCid,
                           kParameterCountryCode,
                           kParameterBankCode,
                           kParameterUserId,
                           kParameterCustomerId,
                           kParameterBankUserId,
                           kParameterCommunicationsService,
                           kParameterCommunicationsAddress,
                           kParameterCommunicationsAddressSuffix,
                           kParameterCustomerSystemStatus,
                           kParameterSignatureMode,
                           kParameterSecurityProcedureVersion}) {
    Bstr value;
    check(security.get_Parameter(Name(name).Get(), value.Put()));
  }
  for (const LONG keyId :
       {kKeyCustomerSignature, kKeyCustomerDecipher, kKeyBankSignature, kKeyBankEncipher, kKeyZkaFirst})
    for (const LONG attribute :
         {kKeyAttributeState, kKeyAttributeNumber, kKeyAttributeVersion, kKeyAttributeModulus,
          kKeyAttributeCertificateType, kKeyAttributeCertificate}) {
      Bstr value;
      check(security.get_KeyAttribute(keyId, attribute, value.Put()));
    }

  Bstr result;
  check(security.SignMessageDigest(kKeyCustomerSignature, digest.Get(), result.Put()));
  check(security.DecryptSessionKey(
      kKeyCustomerDecipher, Bstr(u"0123456789ABCDEF" + std::u16string(176, u'7')).Get(), result.Put()));
  check(security.EncryptSessionKey(kKeyBankEncipher, sessionKey.Get(), result.Put()));
  VARIANT_BOOL good = VARIANT_FALSE;
  check(security.VerifySignature(kKeyBankSignature, digest.Get(), modulus.Get(), &good));
  check(security.ImportPublicKey(kKeyBankSignature, 1, 1, modulus.Get(), 0, nullptr));
  check(security.ImportPublicKey(kKeyBankEncipher, 2, 1, modulus.Get(), 1, Bstr(u"3082000101").Get()));
  check(security.ActivateKey(kKeyBankSignature));
  check(security.GeneratePrivateKey(kKeyCustomerSignature));
  check(security.DeactivateKey(kKeyCustomerDecipher));
  check(security.EraseKey(kKeyBankEncipher));

  const char* const names[kSessionTexts] = {kParameterBankCode,
                                            kParameterUserId,
                                            kParameterCustomerId,
                                            kParameterCommunicationsAddress,
                                            kParameterCommunicationsAddressSuffix,
                                            kParameterCountryCode,
                                            kParameterBankUserId,
                                            kParameterCommunicationsService,
                                            kParameterSignatureMode,
                                            kParameterBankHash,
                                            kParameterKeyTransmitStatus,
                                            kParameterSecurityProcedureVersion,
                                            kParameterContactIndex,
                                            kParameterPrepareNewContact,
                                            kParameterEraseCurrentContact};
  for (std::size_t i = 0; i < kSessionTexts; ++i)
    check(security.put_Parameter(Name(names[i]).Get(), Bstr(i < texts.size() ? texts[i] : u"").Get()));

  check(security.ChangePassphrase(flags.NewPinOnReader() ? nullptr : Bstr(u"654321").Get()));
  check(flags.Keypad() ? security.AuthenticateUI(mediaId.Get())
                       : security.Authenticate(mediaId.Get(), Bstr(u"654321").Get()));
}

} // namespace zev::fuzz
