/*
 * Splits a command by its length alone: 4 bytes are a bare header, 5 add Le, and longer ones carry
 * Lc, data and perhaps a last Le byte.
 */
#include "sim/CommandApdu.h"

namespace zev::sim {

std::optional<CommandApdu> CommandApdu::Parse(const Bytes& command) {
  if (command.size() < 4)
    return std::nullopt;
  CommandApdu apdu;
  apdu.cla = command[0];
  apdu.ins = command[1];
  apdu.p1 = command[2];
  apdu.p2 = command[3];
  if (command.size() == 4)
    return apdu;
  if (command.size() == 5) {
    apdu.le = command[4] == 0 ? 256 : command[4];
    return apdu;
  }
  std::size_t lc = command[4];
  if (lc == 0)
    return std::nullopt;
  // With Lc 2, 8 bytes end in Le and 7 have none.
  if (command.size() == 6 + lc)
    apdu.le = command.back() == 0 ? 256 : command.back();
  else if (command.size() != 5 + lc)
    return std::nullopt;
  apdu.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
  return apdu;
}

} // namespace zev::sim
