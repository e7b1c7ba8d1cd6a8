// libzevbanking as an in-process server: the class ZEVBanking, ProgID "Sorvent.ZEVBanking.1",
// threading model "Apartment". Every living banking object and terminal holds its lock.
#pragma once

#include "server/SiblingServer.h"

namespace zev::banking {

server::SiblingServer& BankingServer();

} // namespace zev::banking
