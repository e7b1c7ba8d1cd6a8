// The type library KAVIOICC, compiled from src/resources/KAVIOICC.idl. This platform has no
// resource section: the module hands the bytes over when it is loaded.
#include <zevcompat/resources.h>

namespace {

constexpr BYTE kTypeLibrary[] = {
#include "KAVIOICC.tlb.inc"
};

[[maybe_unused]] const bool kRegistered = [] {
  ZevRegisterTypeLibResource(ZevModuleFromAddress(kTypeLibrary), kTypeLibrary, sizeof kTypeLibrary);
  return true;
}();

} // namespace
