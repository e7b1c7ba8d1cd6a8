/*
 * Reads the user's registry file and then the machine's, and turns the first read that fails into
 * a HostError with the path, the system's text and a repair hint. When both can be read, Check
 * returns silently.
 */
#include "HiveHealth.h"

#include <tuple>

#include <zevcompat/hives.h>

#include "HostError.h"
#include "compat/HiveFile.h"

namespace zev::tools {

void HiveHealth::Check() {
  for (const auto& [hive, which, root] :
       {std::tuple{compat::HiveFile::User(), "user", HKEY_CURRENT_USER},
        std::tuple{compat::HiveFile::Machine(), "machine", HKEY_LOCAL_MACHINE}}) {
    std::shared_ptr<const compat::RegistryNode> tree;
    const LONG status = hive.Read(tree);
    if (status == ERROR_SUCCESS)
      continue;
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    char cause[1024];
    // The cause text is used only when a length above zero came back; otherwise the hint starts at
    // the repair advice.
    const bool named = ZevDescribeHiveFailure(root, status, cause, sizeof cause) > 0;
    throw HostError(hr,
                    std::string("Die Registrierungsdatei (") + which + ") " + hive.Path() +
                        " lässt sich nicht lesen: " + SystemText(hr),
                    "zevsec",
                    (named ? std::string(cause) + " " : std::string()) +
                        "Repair the file or move it away; then `zevsec register` (and `zevsec config set`) "
                        "write a new one.");
  }
}

} // namespace zev::tools
