/*
 * Turns a PC/SC result code into the exception value that the terminal's COM methods throw. The
 * numeric code passes through unchanged as the HRESULT, while a switch over it picks the German
 * text. Codes that call for the same action from the user share one text, and some texts name the
 * reader. A code without its own case still gets a text that shows it in hexadecimal, so a
 * description is never missing.
 */
#include "terminals/pcsc/PcscFailure.h"

#include <cstdio>

#include "base/OleString.h"
#include "terminals/pcsc/PcscApi.h"

namespace zev::banking {

namespace {

// Supplies the subject of a sentence, so the text appended to it must begin with a space and a
// verb. An empty reader name gives the bare noun instead of an empty pair of quotation marks.
OleString Quoted(OleStringView reader) {
  return reader.empty() ? OleString(OLESTR("Der Chipkartenleser"))
                        : OLESTR("Der Chipkartenleser \u201E") + OleString(reader) + OLESTR("\u201C");
}

OleString Describe(std::uint32_t code, OleStringView reader) {
  switch (code) {
  case pcsc::kNoReadersAvailable:
    return OLESTR("Es ist kein Chipkartenleser angeschlossen. Bitte schließen Sie Ihren Chipkartenleser an.");
  case pcsc::kUnknownReader:
    return Quoted(reader) +
           OLESTR(" wurde nicht gefunden. Bitte schließen Sie ihn an oder wählen Sie in der ")
               OLESTR("Einstellung \u201ECardReader\u201C einen vorhandenen Leser.");
  case pcsc::kReaderUnavailable:
    return Quoted(reader) +
           OLESTR(" wurde entfernt oder ist nicht bereit. Bitte schließen Sie ihn wieder an.");
  // An internal error is what a smart card service that cannot work at all answers (Wine's
  // winscard.dll to every call), or pcsc-lite when the daemon went away in the middle of a call.
  case pcsc::kInternalError:
  case pcsc::kNoService:
  case pcsc::kServiceStopped:
  case pcsc::kInvalidHandle:
    return OLESTR(
        "Der Chipkartendienst (pcscd) ist nicht erreichbar. Bitte starten Sie ihn und versuchen Sie ")
        OLESTR("es erneut.");
  case pcsc::kNoSmartcard:
    return OLESTR("Keine Chipkarte im Leser. Bitte stecken Sie Ihre Chipkarte ein.");
  case pcsc::kRemovedCard:
    return OLESTR("Die Chipkarte wurde aus dem Leser genommen. Bitte stecken Sie sie wieder ein und ")
        OLESTR("authentifizieren Sie sich erneut.");
  case pcsc::kResetCard:
    return OLESTR("Die Chipkarte wurde zurückgesetzt. Bitte authentifizieren Sie sich erneut.");
  // A card inserted the wrong way round can surface as any of these three codes, so they share the
  // advice to check how it sits.
  case pcsc::kUnresponsiveCard:
  case pcsc::kUnpoweredCard:
  case pcsc::kProtoMismatch:
    return OLESTR("Die Chipkarte antwortet nicht. Bitte prüfen Sie, ob sie richtig herum im Leser steckt, ")
        OLESTR("und stecken Sie sie erneut ein.");
  case pcsc::kSharingViolation:
    return Quoted(reader) + OLESTR(" wird gerade von einem anderen Programm benutzt. Bitte beenden Sie es ")
                                OLESTR("und versuchen Sie es erneut.");
  case pcsc::kTimeout:
    return OLESTR(
        "Es wurde keine Chipkarte rechtzeitig eingesteckt. Bitte stecken Sie Ihre Chipkarte ein und ")
        OLESTR("versuchen Sie es erneut.");
  case pcsc::kCancelled:
    return OLESTR("Der Vorgang wurde abgebrochen.");
  // For example kNotTransacted, which has no case, is shown as "PC/SC 0x80100016". The formatted
  // number takes ten characters and a terminating NUL, which fits the 16 bytes.
  default: {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
    return OLESTR("Fehler beim Zugriff auf den Chipkartenleser (PC/SC ") + siblings::FromUtf8(number) +
           OLESTR("). Bitte stecken Sie die Chipkarte erneut ein und versuchen Sie es noch einmal.");
  }
  }
}

} // namespace

// Expects a failing code: it does not test for success, so 0 would give a failure that carries
// S_OK.
siblings::TerminalFailure PcscFailure(std::uint32_t code, OleStringView reader) {
  return siblings::TerminalFailure{static_cast<HRESULT>(code), Describe(code, reader)};
}

} // namespace zev::banking
