/*
 * Turns a PC/SC result code into a TerminalFailure with a German message that tells the user what
 * to do next. PcscFailure keeps the code itself as the HRESULT, while Describe picks the text,
 * naming the reader where that helps. Codes that call for the same action share one text, and a
 * code without a text of its own is shown as a number. The failure is returned, not thrown, so
 * raising it is up to the caller.
 */
#include "siblings/banking/PcscFailure.h"

#include <cstdio>

#include "siblings/banking/PcscApi.h"

namespace zev::banking {

namespace {

std::u16string Quoted(std::u16string_view reader) {
  // Without a name the quotation marks go too, so the sentence still reads well: "Der
  // Chipkartenleser wurde nicht gefunden".
  return reader.empty() ? std::u16string(u"Der Chipkartenleser")
                        : u"Der Chipkartenleser \u201E" + std::u16string(reader) + u"\u201C";
}

std::u16string Describe(std::uint32_t code, std::u16string_view reader) {
  switch (code) {
  case pcsc::kNoReadersAvailable:
    return u"Es ist kein Chipkartenleser angeschlossen. Bitte schließen Sie Ihren Chipkartenleser an.";
  case pcsc::kUnknownReader:
    return Quoted(reader) + u" wurde nicht gefunden. Bitte schließen Sie ihn an oder wählen Sie in der "
                            u"Einstellung \u201ECardReader\u201C einen vorhandenen Leser.";
  case pcsc::kReaderUnavailable:
    return Quoted(reader) + u" wurde entfernt oder ist nicht bereit. Bitte schließen Sie ihn wieder an.";
  case pcsc::kNoService:
  case pcsc::kServiceStopped:
  // An invalid handle gets the same advice as a missing or stopped service.
  case pcsc::kInvalidHandle:
    return u"Der Chipkartendienst (pcscd) ist nicht erreichbar. Bitte starten Sie ihn und versuchen Sie "
           u"es erneut.";
  case pcsc::kNoSmartcard:
    return u"Keine Chipkarte im Leser. Bitte stecken Sie Ihre Chipkarte ein.";
  case pcsc::kRemovedCard:
    // Removal, like the reset below, ends what the card had verified, so both texts ask for a new
    // authentication.
    return u"Die Chipkarte wurde aus dem Leser genommen. Bitte stecken Sie sie wieder ein und "
           u"authentifizieren Sie sich erneut.";
  case pcsc::kResetCard:
    return u"Die Chipkarte wurde zurückgesetzt. Bitte authentifizieren Sie sich erneut.";
  case pcsc::kUnresponsiveCard:
  case pcsc::kUnpoweredCard:
  case pcsc::kProtoMismatch:
    return u"Die Chipkarte antwortet nicht. Bitte prüfen Sie, ob sie richtig herum im Leser steckt, "
           u"und stecken Sie sie erneut ein.";
  case pcsc::kSharingViolation:
    return Quoted(reader) + u" wird gerade von einem anderen Programm benutzt. Bitte beenden Sie es "
                            u"und versuchen Sie es erneut.";
  case pcsc::kTimeout:
    return u"Es wurde keine Chipkarte rechtzeitig eingesteckt. Bitte stecken Sie Ihre Chipkarte ein und "
           u"versuchen Sie es erneut.";
  case pcsc::kCancelled:
    return u"Der Vorgang wurde abgebrochen.";
  default: {
    char number[16];
    // Always ten characters plus the terminator, which fits the 16 bytes: code 0x1F becomes
    // "0x0000001F".
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
    return u"Fehler beim Zugriff auf den Chipkartenleser (PC/SC " + siblings::FromUtf8(number) +
           u"). Bitte stecken Sie die Chipkarte erneut ein und versuchen Sie es noch einmal.";
  }
  }
}

} // namespace

siblings::TerminalFailure PcscFailure(std::uint32_t code, std::u16string_view reader) {
  // The cast keeps all 32 bits, so a code with the top bit set becomes a negative HRESULT that
  // FAILED recognises.
  return siblings::TerminalFailure{static_cast<HRESULT>(code), Describe(code, reader)};
}

} // namespace zev::banking
