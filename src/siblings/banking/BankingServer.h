// libzevbanking as an in-process server: the class ZEVBanking, ProgID "Sorvent.ZEVBanking.1".
// Every living banking object and terminal holds a lock on it.
#pragma once

#include "siblings/common/InprocServer.h"

namespace zev::banking {

siblings::InprocServer& BankingServer();

}  // namespace zev::banking
