// zevregsvr [/u] [/s] MODULE: loads an in-process server and calls its DllRegisterServer (or, with
// /u, DllUnregisterServer). /s keeps quiet on success. The exit codes are regsvr32's: 0 success,
// 1 bad command line, 2 COM could not be initialised, 3 the module did not load, 4 it lacks the
// entry point, 5 the entry point failed.
//
// The options are read by hand: a Windows-style "/u" parser would also take every absolute path
// here for an option.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <objbase.h>
#include <zevcompat/hives.h>

namespace {

enum ExitCode {
  kSuccess = 0,
  kUsage = 1,
  kComFailed = 2,
  kLoadFailed = 3,
  kNoEntryPoint = 4,
  kEntryFailed = 5
};

std::u16string Widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const std::u16string& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                      nullptr);
  return narrow;
}

// The system's text for a Win32 error or an HRESULT, without the line end; empty when it has none.
std::string SystemText(DWORD code) {
  OLECHAR buffer[1024] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 1024, nullptr);
  while (length > 0 && (buffer[length - 1] == u'\r' || buffer[length - 1] == u'\n'))
    --length;
  return Narrow(std::u16string(buffer, length));
}

bool IsOption(std::string_view argument, char letter) {
  return argument.size() == 2 && (argument[0] == '/' || argument[0] == '-') &&
         (argument[1] == letter || argument[1] == letter - 'a' + 'A');
}

constexpr const char* kUsageText = "usage: zevregsvr [/u] [/s] MODULE\n"
                                   "  registers the in-process server MODULE (calls its DllRegisterServer)\n"
                                   "  /u  unregisters it instead (DllUnregisterServer)\n"
                                   "  /s  silent: no message on success\n"
                                   "  --help     this text\n"
                                   "  --version  the version of zevregsvr\n";

int Usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// --help and --version, which no module path can be (a module named so is given as ./--help).
bool Answered(std::string_view argument) {
  if (argument == "--help" || argument == "-h" || argument == "/?") {
    std::fputs(kUsageText, stdout);
    return true;
  }
  if (argument == "--version") {
    std::puts("zevregsvr " ZEV_VERSION);
    return true;
  }
  return false;
}

int Run(const std::string& given, bool unregister, bool silent) {
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::error_code error;
  // A name without a folder would make the loader search its library path for another file.
  const std::string module = std::filesystem::absolute(given, error).string();
  if (error || !std::filesystem::exists(module, error)) {
    std::fprintf(stderr, "zevregsvr: the module \"%s\" was not found: %s\n", module.c_str(),
                 SystemText(ERROR_FILE_NOT_FOUND).c_str());
    return kLoadFailed;
  }
  HMODULE library = LoadLibraryW(Widen(module).c_str());
  if (!library) {
    std::fprintf(stderr, "zevregsvr: the module \"%s\" failed to load: %s\n", module.c_str(),
                 SystemText(GetLastError()).c_str());
    return kLoadFailed;
  }
  const auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(library, entryName));
  if (!entry) {
    std::fprintf(stderr, "zevregsvr: the module \"%s\" was loaded, but the entry point %s was not found.\n",
                 module.c_str(), entryName);
    FreeLibrary(library);
    return kNoEntryPoint;
  }
  const HRESULT hr = entry();
  FreeLibrary(library);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zevregsvr: %s in \"%s\" failed with error 0x%08X: %s\n", entryName, module.c_str(),
                 static_cast<unsigned>(hr), SystemText(static_cast<DWORD>(hr)).c_str());
    // A registry failure the user can mend names the hive file written.
    char hive[1024];
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32 &&
        ZevDescribeHiveFailure(HKEY_CLASSES_ROOT, HRESULT_CODE(hr), hive, sizeof hive) > 0)
      std::fprintf(stderr, "zevregsvr: %s\n", hive);
    return kEntryFailed;
  }
  if (!silent)
    std::printf("%s in \"%s\" succeeded.\n", entryName, module.c_str());
  return kSuccess;
}

} // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (Answered(argument))
      return kSuccess;
    if (IsOption(argument, 'u'))
      unregister = true;
    else if (IsOption(argument, 's'))
      silent = true;
    else
      modules.emplace_back(argument);
  }
  if (modules.size() != 1)
    return Usage();

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fputs("zevregsvr: COM could not be initialised.\n", stderr);
    return kComFailed;
  }
  const int result = Run(modules.front(), unregister, silent);
  CoUninitialize();
  return result;
}
