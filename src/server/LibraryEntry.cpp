// Process attach and detach. Windows hands them to DllMain (which also switches off the thread
// notifications); here the loader runs these two when the library is loaded and unloaded, and
// sends no thread notifications at all.
#include "errors/ModuleHandle.h"
#include "server/ServerModule.h"

namespace {

[[gnu::constructor]] void ProcessAttach() {
  zev::server::ServerModule::Instance().Attach(zev::ThisModule());
}

[[gnu::destructor]] void ProcessDetach() {
  zev::server::ServerModule::Instance().Detach();
}

} // namespace
