// Interfaces of the security module ZEVSecurityICC (ProgID "Sorvent.ZEVSecurityICC.1").
#pragma once

#include "zevterminal.h"

// Key IDs of the banking procedure (nKeyID).
inline constexpr LONG kKeyCustomerSignature = 129;
inline constexpr LONG kKeyCustomerDecipher = 134;
inline constexpr LONG kKeyBankSignature = 145;
inline constexpr LONG kKeyBankEncipher = 150;
inline constexpr LONG kKeyZkaFirst = 258; // the first key of a ZKA card

// Attributes of get_KeyAttribute (nKeyAttributeID).
inline constexpr LONG kKeyAttributeState = 1;
inline constexpr LONG kKeyAttributeNumber = 6;
inline constexpr LONG kKeyAttributeVersion = 7;
inline constexpr LONG kKeyAttributeModulus = 8;
inline constexpr LONG kKeyAttributeCertificateType = 9;
inline constexpr LONG kKeyAttributeCertificate = 10;

// Key states as get_KeyAttribute(kKeyAttributeState) gives them.
inline constexpr LONG kKeyStatePresent = 7;
inline constexpr LONG kKeyStateNone = 8;
inline constexpr LONG kKeyStateActive = 16;

// ProgIDs of the module and of the sibling components a host hands it.
inline constexpr const OLECHAR* kProgIdSecurityModule = OLESTR("Sorvent.ZEVSecurityICC.1");
inline constexpr const OLECHAR* kProgIdBanking = OLESTR("Sorvent.ZEVBanking.1");
inline constexpr const OLECHAR* kProgIdSimTerminal = OLESTR("Sorvent.ZEVSimTerminal.1");

// Names of put_Parameter and get_Parameter (compared exactly by the module; the spelling of
// "PepareNewContact" is the interface's).
inline constexpr const char kParameterSecurityProcedureCode[] = "SecurityProcedureCode";
inline constexpr const char kParameterSecurityProcedureVersion[] = "SecurityProcedureVersion";
inline constexpr const char kParameterCustomerSystemStatus[] = "CustomerSystemStatus";
inline constexpr const char kParameterCanChangePassphrase[] = "CanChangePassphrase";
inline constexpr const char kParameterCid[] = "CID";
inline constexpr const char kParameterSignatureId[] = "SignatureID";
inline constexpr const char kParameterIsUniqueSignatureId[] = "IsUniqueSignatureID";
inline constexpr const char kParameterCountryCode[] = "CountryCode";
inline constexpr const char kParameterBankCode[] = "BankCode";
inline constexpr const char kParameterUserId[] = "UserID";
inline constexpr const char kParameterCustomerId[] = "CustomerID";
inline constexpr const char kParameterBankUserId[] = "BankUserID";
inline constexpr const char kParameterCommunicationsService[] = "CommunicationsService";
inline constexpr const char kParameterCommunicationsAddress[] = "CommunicationsAddress";
inline constexpr const char kParameterCommunicationsAddressSuffix[] = "CommunicationsAddressSuffix";
inline constexpr const char kParameterContactCapacity[] = "ContactCapacity";
inline constexpr const char kParameterContactIndex[] = "ContactIndex";
inline constexpr const char kParameterRandomBytes[] = "RandomBytes";
inline constexpr const char kParameterBankHash[] = "BankHash";
inline constexpr const char kParameterIsAuthenticated[] = "IsAuthenticated";
inline constexpr const char kParameterKeyTransmitStatus[] = "KeyTransmitStatus";
inline constexpr const char kParameterXml[] = "XML";
inline constexpr const char kParameterSignatureMode[] = "SignatureMode";
inline constexpr const char kParameterEraseCurrentContact[] = "EraseCurrentContact";
inline constexpr const char kParameterPrepareNewContact[] = "PepareNewContact";

// Slot order is the binary contract: after IUnknown's slots 0 to 2 these methods take 3 to 14, so
// moving, inserting or removing one makes existing callers reach the wrong method. Additions go
// into a derived interface with its own IID.
struct IZEVSecurity : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE put_Parameter(BSTR sName, BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Parameter(BSTR sName, BSTR* ps) = 0;
  virtual HRESULT STDMETHODCALLTYPE Authenticate(BSTR sSecurityMediaID, BSTR sPassphrase) = 0;
  // Hex text carries two digits per byte, so a 16-byte key is 32 characters. By COM convention the
  // caller frees the returned BSTR with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE EncryptSessionKey(LONG nKeyID, BSTR sHexSessionKey,
                                                      BSTR* psHexCryptogram) = 0;
  virtual HRESULT STDMETHODCALLTYPE DecryptSessionKey(LONG nKeyID, BSTR sHexCryptogram,
                                                      BSTR* psHexSessionKey) = 0;
  virtual HRESULT STDMETHODCALLTYPE SignMessageDigest(LONG nKeyID, BSTR sHexMessageDigest,
                                                      BSTR* psHexSignature) = 0;
  // The verdict is in *pfGood, apart from the HRESULT. VARIANT_TRUE is -1, so compare with
  // VARIANT_FALSE, not with 1.
  virtual HRESULT STDMETHODCALLTYPE VerifySignature(LONG nKeyID, BSTR sHexMessageDigest, BSTR sHexSignature,
                                                    VARIANT_BOOL* pfGood) = 0;
  // Optional in the type library: nCertificateType defaults to 0, sHexCertificate to "".
  virtual HRESULT STDMETHODCALLTYPE ImportPublicKey(LONG nKeyID, LONG nKeyNumber, LONG nKeyVersion,
                                                    BSTR sHexPublicModulus, LONG nCertificateType,
                                                    BSTR sHexCertificate) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeyAttribute(LONG nKeyID, LONG nKeyAttributeID, BSTR* ps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GeneratePrivateKey(LONG nKeyID) = 0;
  virtual HRESULT STDMETHODCALLTYPE ActivateKey(LONG nKeyID) = 0;
  virtual HRESULT STDMETHODCALLTYPE ChangePassphrase(BSTR sNewPassphrase) = 0;

protected:
  // Protected and non-virtual: clients cannot delete through an interface pointer and must call
  // Release, and no destructor slot shifts the vtable.
  ~IZEVSecurity() = default;
};

// Adds slots 15 and 16 behind the inherited ones, so its pointer also serves as an IZEVSecurity.
struct IZEVSecurity2 : public IZEVSecurity {
  virtual HRESULT STDMETHODCALLTYPE EraseKey(LONG nKeyID) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeactivateKey(LONG nKeyID) = 0;

protected:
  ~IZEVSecurity2() = default;
};

// Adds slot 17; the slots before it must stay as they are.
struct IZEVSecurity4 : public IZEVSecurity2 {
  virtual HRESULT STDMETHODCALLTYPE AuthenticateUI(BSTR sSecurityMediaID) = 0;

protected:
  ~IZEVSecurity4() = default;
};

// Derives from IUnknown, not IZEVSecurity, so its methods start at slot 3 and a client reaches it
// by QueryInterface.
struct IZEVSecurityCardTerminal : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE put_CardTerminal(IZEVCardTerminal* pTerminal) = 0;
  // By COM convention *ppi carries a reference that the caller releases.
  virtual HRESULT STDMETHODCALLTYPE get_CardTerminal(IZEVCardTerminal** ppi) = 0;

protected:
  ~IZEVSecurityCardTerminal() = default;
};

// {6c7e3f1d-c1d8-443a-87b5-5e8eecd7a541}
inline constexpr IID IID_IZEVSecurity = {
    0x6c7e3f1d, 0xc1d8, 0x443a, {0x87, 0xb5, 0x5e, 0x8e, 0xec, 0xd7, 0xa5, 0x41}};
// {70c60bda-bcf4-4ede-969d-5863a646e663}
inline constexpr IID IID_IZEVSecurity2 = {
    0x70c60bda, 0xbcf4, 0x4ede, {0x96, 0x9d, 0x58, 0x63, 0xa6, 0x46, 0xe6, 0x63}};
// {dbfc3897-fe73-4999-9207-8a5a3980b9eb}
inline constexpr IID IID_IZEVSecurity4 = {
    0xdbfc3897, 0xfe73, 0x4999, {0x92, 0x07, 0x8a, 0x5a, 0x39, 0x80, 0xb9, 0xeb}};
// {664f50a0-2d83-4d22-8737-7409d0c1166b}
inline constexpr IID IID_IZEVSecurityCardTerminal = {
    0x664f50a0, 0x2d83, 0x4d22, {0x87, 0x37, 0x74, 0x09, 0xd0, 0xc1, 0x16, 0x6b}};
// {ba5174ea-4f5d-4cf2-b697-e25f4b6f67cf}  ProgID "Sorvent.ZEVSecurityICC.1"
inline constexpr CLSID CLSID_ZEVSecurityICC = {
    0xba5174ea, 0x4f5d, 0x4cf2, {0xb6, 0x97, 0xe2, 0x5f, 0x4b, 0x6f, 0x67, 0xcf}};
// {20af8a0b-05f9-4c8a-b54c-b8549a67c576}  type library KAVIOICC 1.0
inline constexpr GUID LIBID_KAVIOICC = {
    0x20af8a0b, 0x05f9, 0x4c8a, {0xb5, 0x4c, 0xb8, 0x54, 0x9a, 0x67, 0xc5, 0x76}};
