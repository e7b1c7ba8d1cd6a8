// The hive files as zevsec meets them: a file that exists but cannot be read as a hive makes every
// registry lookup fail as if nothing were registered, so it is named before anything else runs.
#pragma once

namespace zev::tools {

class HiveHealth {
public:
  // Throws HostError naming the file and what is wrong with it.
  static void Check();
};

} // namespace zev::tools
