/*
 * Finds the card in a reader without a PIN and writes its number into the caller's buffer.
 * CheckToken is the barrier to the C caller: it opens the log and turns leftover exceptions into
 * GWEN_ERROR_GENERIC, while Check does the search and maps module errors to their own codes.
 */
#include "TokenCheck.h"

#include <string>

#include <gwenhywfar/error.h>
#include <gwenhywfar/logger.h>

#include "CardProbe.h"
#include "ModuleError.h"
#include "TokenData.h"
#include "TokenLog.h"

namespace zev::hosts::aqbanking {

namespace {

void Note(GWEN_LOGGER_LEVEL level, const std::string& text) {
  GWEN_Logger_Log(kLogDomain, level, text.c_str());
}

int Check(GWEN_BUFFER* name) {
  const std::string given = GWEN_Buffer_GetUsedBytes(name) ? GWEN_Buffer_GetStart(name) : "";
  // A card number cannot select a reader, so the probe then runs without a reader name and the
  // number is compared afterwards. Any other text is passed on as the reader to probe.
  const bool byNumber = given.empty() || IsCardNumber(given);
  try {
    const ProbedCard card = ProbeCard(byNumber ? "" : given);
    if (card.kind.empty()) {
      Note(GWEN_LoggerLevel_Info,
           "Die Chipkarte im Leser \"" + card.reader + "\" ist keine Karte des Sicherheitsmoduls.");
      return GWEN_ERROR_NOT_SUPPORTED;
    }
    if (byNumber && !given.empty() && !SameCardNumber(given, card.number)) {
      Note(GWEN_LoggerLevel_Info, "Im Leser \"" + card.reader + "\" steckt die Chipkarte " + card.number +
                                      ", nicht die Chipkarte " + given + ".");
      return GWEN_ERROR_BAD_NAME;
    }
    // The buffer is rewritten only after all checks have passed, so a failed check leaves the
    // caller's name as it was.
    GWEN_Buffer_Reset(name);
    GWEN_Buffer_AppendString(name, card.number.c_str());
    Note(GWEN_LoggerLevel_Notice,
         card.kind + "-Chipkarte " + card.number + " im Leser \"" + card.reader + "\" gefunden.");
    return 0;
  } catch (const ModuleError& error) {
    Note(GWEN_LoggerLevel_Info, error.Description());
    return GwenErrorOf(error.Code());
  }
}

} // namespace

int CheckToken(GWEN_BUFFER* name) noexcept {
  if (!name)
    return GWEN_ERROR_INVALID;
  OpenTokenLog();
  try {
    return Check(name);
  } catch (const std::exception& error) {
    Note(GWEN_LoggerLevel_Error, error.what());
  } catch (...) {
    Note(GWEN_LoggerLevel_Error, "unexpected failure");
  }
  return GWEN_ERROR_GENERIC;
}

} // namespace zev::hosts::aqbanking
