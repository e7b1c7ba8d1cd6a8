// The entry gwenhywfar's plugin manager looks up in ct/zevsecurity.so: "<type>_<name>_factory".
#include <gwenhywfar/ctplugin_be.h>

#include "CardToken.h"
#include "TokenCheck.h"

namespace {

GWEN_CRYPT_TOKEN* GWENHYWFAR_CB CreateToken(GWEN_PLUGIN* plugin, const char* name) {
  // gwenhywfar calls this through a C function pointer, so no exception may leave it; a null token
  // reports the failure instead.
  try {
    return zev::hosts::aqbanking::CardToken::Create(GWEN_Plugin_GetName(plugin), name);
  } catch (...) {
    return nullptr;
  }
}

int GWENHYWFAR_CB CheckToken(GWEN_PLUGIN* /*plugin*/, GWEN_BUFFER* name) {
  return zev::hosts::aqbanking::CheckToken(name);
}

} // namespace

// Needs C linkage and default visibility to be found by name in the shared object. The callbacks
// are set only on a plugin that was really made; otherwise null goes back.
extern "C" __attribute__((visibility("default"))) GWEN_PLUGIN*
ct_zevsecurity_factory(GWEN_PLUGIN_MANAGER* manager, const char* name, const char* fileName) {
  GWEN_PLUGIN* plugin = GWEN_Crypt_Token_Plugin_new(manager, GWEN_Crypt_Token_Device_Card, name, fileName);
  if (plugin) {
    GWEN_Crypt_Token_Plugin_SetCreateTokenFn(plugin, CreateToken);
    GWEN_Crypt_Token_Plugin_SetCheckTokenFn(plugin, CheckToken);
  }
  return plugin;
}
