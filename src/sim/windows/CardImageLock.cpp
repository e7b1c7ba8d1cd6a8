// The holder of a card image on Windows: IMAGE.lock beside it, opened without sharing.
#include "sim/CardImage.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

namespace zev::sim {

CardImageLock::CardImageLock(std::unique_ptr<CardImageFile> file, std::chrono::milliseconds wait)
    : file_(std::move(file)) {
  const std::string lockPath = file_->Path() + ".lock";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A second holder gets ERROR_SHARING_VIOLATION.
    HANDLE lock = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(lock);
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION)
      throw std::runtime_error("cannot open the lock file " + lockPath + " of the card image: error " +
                               std::to_string(error));
    if (std::chrono::steady_clock::now() >= deadline)
      throw CardImageInUse("the card image " + file_->Path() + " is in use by another program", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  file_->RemoveStaleTemporaries();
}

CardImageLock::~CardImageLock() {
  if (handle_ != -1)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

} // namespace zev::sim
