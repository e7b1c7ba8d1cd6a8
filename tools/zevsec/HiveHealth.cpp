/*
 * Reads the user hive and then the machine hive, discards the contents and turns the first failed
 * read into a HostError, so a second bad file is reported only once the first reads well.
 */
#include "HiveHealth.h"

#include "HostError.h"
#include "compat/HiveFile.h"

namespace zev::tools {

void HiveHealth::Check() {
  for (const auto& [hive, which] :
       {std::pair{compat::HiveFile::User(), "user"}, std::pair{compat::HiveFile::Machine(), "machine"}}) {
    std::shared_ptr<const compat::RegistryNode> root;
    const LONG status = hive.Read(root);
    if (status == ERROR_SUCCESS)
      continue;
    // Wraps the Win32 code as an HRESULT, for example 5 as 0x80070005, which SystemText and
    // HostError expect.
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    throw HostError(hr,
                    std::string("Die Registrierungsdatei (") + which + ") " + hive.Path() +
                        " lässt sich nicht lesen: " + SystemText(hr),
                    "zevsec",
                    "Repair the file or move it away; then `zevsec register` (and `zevsec config set`) "
                    "write a new one.");
  }
}

} // namespace zev::tools
