#include "resources/StringTable.h"

#include <iterator>

#include <zevcompat/resources.h>

namespace zev::resources {

namespace {

constexpr ZEVSTRINGRESOURCE kStringTable[] = {
#define ZEV_MESSAGE(id, text) {id, OLESTR("") text},
#include "Messages.inc"
#undef ZEV_MESSAGE
};

// This platform has no resource section: the binary hands its table over when it is loaded.
[[maybe_unused]] const bool kRegistered = [] {
  ZevRegisterStringResources(ZevModuleFromAddress(kStringTable), kStringTable, std::size(kStringTable));
  return true;
}();

} // namespace

extern const UINT kStringTableCount = std::size(kStringTable);

} // namespace zev::resources
