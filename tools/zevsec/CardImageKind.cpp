/*
 * Reads a bounded part of the image file, parses it as JSON and maps its "kind" text through the
 * simulator's kind table to a fixed name. An unreadable, oversized or malformed file gives an
 * empty string, not an exception.
 */
#include "CardImageKind.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "sim/VirtualCard.h"

namespace zev::tools {

namespace {

// Images are a few KB; anything much larger is left to the module to refuse.
constexpr std::streamsize kMaxImageBytes = 4 << 20;

} // namespace

std::string CardImageKind(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return {};
  // One byte over the limit is requested, so a count of 4194305 tells an oversized file from one
  // of exactly 4194304 bytes.
  std::string text(static_cast<std::size_t>(kMaxImageBytes) + 1, '\0');
  file.read(text.data(), kMaxImageBytes + 1);
  if (file.gcount() > kMaxImageBytes)
    return {};
  text.resize(static_cast<std::size_t>(file.gcount()));
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("kind") || !document["kind"].is_string())
    return {};
  const sim::VirtualCardKind* kind = sim::FindCardKind(document["kind"].get<std::string>());
  if (!kind)
    return {};
  switch (kind->kind) {
  case sim::CardKind::Orlanet:
    return "Orlanet";
  case sim::CardKind::GD:
    return "GD";
  case sim::CardKind::ZKA:
    return "ZKA";
  }
  return {};
}

} // namespace zev::tools
