#pragma once

#include <windows.h>

namespace zev::compat {

struct SystemMessage {
  DWORD id;
  const char16_t* english;
  const char16_t* german;
};

// The system message text for an HRESULT or a Win32 error code (an HRESULT of FACILITY_WIN32
// shares the text of its Win32 code); null when there is none.
const SystemMessage* FindSystemMessage(DWORD id);

} // namespace zev::compat
