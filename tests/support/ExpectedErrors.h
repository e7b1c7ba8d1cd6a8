// The German message texts as the host must see them, and a helper that runs a card operation
// and reports the svCOM exception it throws.
#pragma once

#include <string>

#include <oleauto.h>

#include "errors/svCOM.h"

namespace zev::test {

inline constexpr const char16_t* kMessage2 = u"Die Chipkarte ist nicht im authentifizierten Zustand. Bitte "
                                             u"authentifizieren Sie sich mit Hilfe Ihrer PIN.";
inline constexpr const char16_t* kMessage3 =
    u"Chipkartenfehler. Bitte beginnen Sie erneut mit der Authentifizierung.";
inline constexpr const char16_t* kMessage5 = u"Es wurde eine TransportPIN eingegeben oder der Vorgang wurde "
                                             u"wegen Zeit\u00fcberschreitung abgebrochen.";
inline constexpr const char16_t* kMessage6 = u"Die eingegebene PIN ist nicht g\u00fcltig.";
inline constexpr const char16_t* kMessage7 = u"Die Chipkarte wurde noch nicht personalisiert.";
inline constexpr const char16_t* kMessage8 =
    u"Die Chipkarte hat sich wegen zu vieler PIN Fehlversuche selbst gesperrt. Wenden Sie sich bitte an Ihr "
    u"Kreditinstitut.";
inline constexpr const char16_t* kMessage9 = u"Die Chipkarte wird nicht unterst\u00fctzt.";
inline constexpr const char16_t* kMessage10 =
    u"Der ben\u00f6tigte kryptographische Schl\u00fcssel liegt nicht vor.";
// Message 12 up to its number.
inline constexpr const char16_t* kMessage12Prefix = u"Die eingegebene PIN ist nicht g\u00fcltig.\n\nAchtung! "
                                                    u"Wird die PIN mehrmals falsch eingegeben, so sperrt "
                                                    u"sich die Chipkarte unwiderruflich selbst.\n\nAnzahl "
                                                    u"noch m\u00f6glicher PIN-Versuche, bevor die Chipkarte "
                                                    u"gesperrt wird:   ";
inline constexpr const char16_t* kMessage13 =
    u"Die PIN wurde nicht am Chipkartenleser eingegeben. Der Vorgang wurde wegen Zeit\u00fcberschreitung "
    u"abgebrochen.";
inline constexpr const char16_t* kMessage14 =
    u"Die PIN kann bei dieser Chipkarte nicht ge\u00e4ndert werden.";
inline constexpr const char16_t* kMessage15 =
    u"Die PIN kann im Modus f\u00fcr sichere PIN-Eingabe (Chipkartenleser der Klasse 2) nicht ge\u00e4ndert "
    u"werden.\n\nIhre PIN wurde nicht ge\u00e4ndert!\n\nBitte verwenden Sie die Homebanking Kontakte  "
    u"Verwaltung in "
    u"der Systemsteuerung zur \u00c4nderung der Chipkarten PIN.";

// What GD and Orlanet say of a bank key shorter than their 96-byte keys.
inline constexpr const char16_t* kBankKeyTooShort =
    u"Der \u00f6ffentliche Schl\u00fcssel des Kreditinstituts ist f\u00fcr die von Ihnen verwendete "
    u"Chipkarte zu kurz.";

struct CaughtError {
  bool thrown = false;
  HRESULT code = S_OK;
  // The description the host would see (the system's text for plain svCOM::Exception).
  std::u16string description;
};

// Runs f; an svCOM exception it throws is caught and described, anything else propagates.
template <typename F> CaughtError CatchCardError(F&& f) {
  CaughtError caught;
  try {
    f();
  } catch (const svCOM::Exception& e) {
    caught.thrown = true;
    caught.code = e.Code();
    if (BSTR description = e.GetDescription()) {
      caught.description.assign(description, SysStringLen(description));
      SysFreeString(description);
    }
  }
  return caught;
}

} // namespace zev::test
