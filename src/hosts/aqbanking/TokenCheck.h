// gwenhywfar's token check for the plugin (GWEN_Crypt_Token_Plugin_SetCheckTokenFn), which
// AqBanking's "check chip card" runs through the plugin manager: it finds the card without a
// PIN, says which kind it is, and fills in the name a token of the card is made with.
#pragma once

#include <gwenhywfar/buffer.h>

namespace zev::hosts::aqbanking {

// name in: empty, a card's number or a reader's name to narrow the search; out: the card's number.
// 0: a card of the module in the reader; GWEN_ERROR_NOT_SUPPORTED: a card of another kind;
// GWEN_ERROR_BAD_NAME: another card than the one named; else the code of the reader's failure.
int CheckToken(GWEN_BUFFER* name) noexcept;

} // namespace zev::hosts::aqbanking
