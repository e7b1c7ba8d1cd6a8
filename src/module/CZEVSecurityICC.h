// The security module object: the one creatable class of the server. It checks preconditions and
// arguments, picks the key the banking procedure allows, and delegates the card work to its
// current Chipcard, which reaches the terminal through this object's CardChannel.
//
// Choices where the interface contract leaves room:
// - An operation that needs a card object while there is none fails with E_UNEXPECTED and
//   message 2 (not authenticated); one that must send a card command or request the card while
//   there is no terminal fails with E_UNEXPECTED and message 3.
// - A key ID without a KeyRecord fails with E_INVALIDARG before any record is touched, also for
//   get_KeyAttribute, EraseKey and DeactivateKey.
// - EraseKey and DeactivateKey change key states on the card and so require authentication like
//   every other key operation.
// - A re-authentication whose terminal was removed by put_CardTerminal(null) has nothing to eject
//   and skips the eject.
// - ChangePassphrase treats an empty new passphrase like a null one (PIN change on the reader), and
//   reports "Unbekannte Chipkarte" when it must detect the card and no application answers.
// - A contact value the card refuses (put_Parameter) is not kept in the card object.
// The stored passphrase is a secret: BSTRs are wiped when freed.
#pragma once

#include <memory>

#include <windows.h>
#include <zev/zevsecurity.h>

#include "cards/CardChannel.h"
#include "cards/Chipcard.h"
#include "errors/Bstr.h"
#include <zev/ComObject.h>
#include <zev/ComPtr.h>
#include <zev/ServerLock.h>

// The module lock is the first base: it goes last, after every member.
class CZEVSecurityICC final : private zev::ServerLockHolder,
                              public IZEVSecurity4,
                              public IZEVSecurityCardTerminal,
                              public ISupportErrorInfo,
                              public zev::cards::CardChannel {
public:
  // Creates an object and queries it for riid. With an outer unknown the object is aggregated:
  // riid must be IID_IUnknown, the inner non-delegating IUnknown is handed out, and every
  // interface delegates QueryInterface, AddRef and Release to the outer object. Each living
  // object holds one module lock.
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

  CZEVSecurityICC(const CZEVSecurityICC&) = delete;
  CZEVSecurityICC& operator=(const CZEVSecurityICC&) = delete;

  // IUnknown, delegating to the controlling unknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IZEVSecurity
  HRESULT STDMETHODCALLTYPE put_Parameter(BSTR sName, BSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Parameter(BSTR sName, BSTR* ps) override;
  HRESULT STDMETHODCALLTYPE Authenticate(BSTR sSecurityMediaID, BSTR sPassphrase) override;
  HRESULT STDMETHODCALLTYPE EncryptSessionKey(LONG nKeyID, BSTR sHexSessionKey,
                                              BSTR* psHexCryptogram) override;
  HRESULT STDMETHODCALLTYPE DecryptSessionKey(LONG nKeyID, BSTR sHexCryptogram,
                                              BSTR* psHexSessionKey) override;
  HRESULT STDMETHODCALLTYPE SignMessageDigest(LONG nKeyID, BSTR sHexMessageDigest,
                                              BSTR* psHexSignature) override;
  HRESULT STDMETHODCALLTYPE VerifySignature(LONG nKeyID, BSTR sHexMessageDigest, BSTR sHexSignature,
                                            VARIANT_BOOL* pfGood) override;
  HRESULT STDMETHODCALLTYPE ImportPublicKey(LONG nKeyID, LONG nKeyNumber, LONG nKeyVersion,
                                            BSTR sHexPublicModulus, LONG nCertificateType,
                                            BSTR sHexCertificate) override;
  HRESULT STDMETHODCALLTYPE get_KeyAttribute(LONG nKeyID, LONG nKeyAttributeID, BSTR* ps) override;
  HRESULT STDMETHODCALLTYPE GeneratePrivateKey(LONG nKeyID) override;
  HRESULT STDMETHODCALLTYPE ActivateKey(LONG nKeyID) override;
  HRESULT STDMETHODCALLTYPE ChangePassphrase(BSTR sNewPassphrase) override;
  // IZEVSecurity2
  HRESULT STDMETHODCALLTYPE EraseKey(LONG nKeyID) override;
  HRESULT STDMETHODCALLTYPE DeactivateKey(LONG nKeyID) override;
  // IZEVSecurity4
  HRESULT STDMETHODCALLTYPE AuthenticateUI(BSTR sSecurityMediaID) override;
  // IZEVSecurityCardTerminal
  HRESULT STDMETHODCALLTYPE put_CardTerminal(IZEVCardTerminal* pTerminal) override;
  HRESULT STDMETHODCALLTYPE get_CardTerminal(IZEVCardTerminal** ppi) override;
  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // CardChannel
  IZEVCardTerminal& Terminal() override;

  // Terminal, card request, card kind detection, PIN and contact selection in one step; true when
  // the card accepted the PIN, false when it refused it or the PIN entry was stopped.
  bool AuthenticateCard(BSTR pin, BSTR securityMediaId, bool keypad);
  // The terminal handed over, or the banking component's; opened if it was closed.
  IZEVCardTerminal& OpenTerminal();
  static bool HasPinPad(IZEVCardTerminal& terminal);
  // false when the reader's preparation for keypad entry was stopped (S_FALSE).
  static bool PrepareKeypad(IZEVCardTerminal& terminal);
  // Asks the terminal for the card and makes the card object of the kind that claims it.
  void RequestCard();
  // Lazy key loading, then refuses a key without a usable key (state 8).
  void RequireKey(LONG keyId);

private:
  // The object's own IUnknown; handed out to an aggregating outer object.
  class InnerUnknown final : public IUnknown {
  public:
    explicit InnerUnknown(CZEVSecurityICC& self) : self_(self) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

  private:
    CZEVSecurityICC& self_;
  };

  // The interfaces of the object, for its inner unknown's QueryInterface.
  static zev::InterfaceTable<CZEVSecurityICC> Interfaces();

  explicit CZEVSecurityICC(IUnknown* outer);
  ~CZEVSecurityICC();

  zev::cards::Chipcard& Card();
  void RequireAuthenticated() const;
  // The card's record of a key ID with a record, after lazy key loading.
  zev::cards::KeyRecord& LoadedKeyRecord(LONG keyId);
  void DropTerminalAndCard();

  InnerUnknown inner_;
  IUnknown* controlling_;
  zev::RefCount refs_{0};

  zev::ComPtr<IZEVCardTerminal> terminal_;
  std::unique_ptr<zev::cards::Chipcard> card_;
  bool authenticated_ = false;
  bool keypadMode_ = false;
  zev::Bstr passphrase_;
};
