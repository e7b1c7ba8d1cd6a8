/*
 * Turns the bytes of an "MSFT" type library into a TypeLibFile. Parse puts a bounds-checked Reader
 * over the buffer, checks the signature, and builds a Layout from the segment directory. Offsets
 * found in the header or in a type record go through Layout::At, which turns a segment-relative
 * position into a file offset for the Reader. A read outside the buffer or its segment throws
 * Malformed, which Parse turns into nullopt, so the caller gets a complete result or none.
 */
#include "TypeLibFile.h"

#include <array>
#include <cstring>

#include "Unicode.h"

namespace zev::compat {

namespace {

constexpr DWORD kMagic = 0x5446534D; // "MSFT"
constexpr DWORD kFormatVersion = 0x00010002;
constexpr std::size_t kHeaderSize = 0x54;
constexpr DWORD kHelpDllFlag = 0x100;
constexpr std::size_t kSegmentCount = 15;
constexpr std::size_t kTypeInfoSize = 0x64;

// Segments of the directory that follows the header, in file order.
enum Segment { kTypeInfos = 0, kGuids = 5, kNames = 7, kStrings = 8 };

struct Malformed {};

class Reader {
public:
  Reader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}

  DWORD Dword(std::size_t offset) const {
    Need(offset, 4);
    return static_cast<DWORD>(data_[offset]) | static_cast<DWORD>(data_[offset + 1]) << 8 |
           static_cast<DWORD>(data_[offset + 2]) << 16 | static_cast<DWORD>(data_[offset + 3]) << 24;
  }
  WORD Word(std::size_t offset) const {
    Need(offset, 2);
    return static_cast<WORD>(data_[offset] | data_[offset + 1] << 8);
  }
  std::string Bytes(std::size_t offset, std::size_t count) const {
    Need(offset, count);
    return std::string(reinterpret_cast<const char*>(data_ + offset), count);
  }

private:
  void Need(std::size_t offset, std::size_t count) const {
    // Subtracting after the first test keeps a huge count from wrapping round and passing. With
    // size_ 100 and offset 98, a count of 4 fails because only 2 bytes are left.
    if (offset > size_ || count > size_ - offset)
      throw Malformed{};
  }

  // Borrowed, so the buffer must outlive the Reader.
  const BYTE* data_;
  std::size_t size_;
};

struct SegmentPlace {
  std::size_t offset = 0;
  std::size_t length = 0;
};

class Layout {
public:
  Layout(const Reader& reader, std::size_t directory, std::size_t fileSize) : reader_(reader) {
    for (std::size_t i = 0; i < kSegmentCount; ++i) {
      const auto offset = static_cast<LONG>(reader.Dword(directory + 16 * i));
      const auto length = static_cast<LONG>(reader.Dword(directory + 16 * i + 4));
      // An entry without a usable range keeps length 0. That is no error in itself; only a later
      // lookup of bytes in that segment throws.
      if (offset < 0 || length <= 0)
        continue;
      if (static_cast<std::size_t>(offset) > fileSize ||
          static_cast<std::size_t>(length) > fileSize - static_cast<std::size_t>(offset))
        throw Malformed{};
      segments_[i] = {static_cast<std::size_t>(offset), static_cast<std::size_t>(length)};
    }
  }

  // The file offset of `count` bytes at `offset` inside segment `segment`.
  std::size_t At(Segment segment, DWORD offset, std::size_t count) const {
    const SegmentPlace& place = segments_[segment];
    if (offset > place.length || count > place.length - offset)
      throw Malformed{};
    return place.offset + offset;
  }

  GUID Guid(DWORD offset) const {
    const std::size_t at = At(kGuids, offset, 16);
    GUID guid{};
    guid.Data1 = reader_.Dword(at);
    guid.Data2 = reader_.Word(at + 4);
    guid.Data3 = reader_.Word(at + 6);
    // The first three GUID fields are little-endian numbers, but Data4 is a plain byte array and
    // is copied in file order.
    const std::string tail = reader_.Bytes(at + 8, 8);
    std::memcpy(guid.Data4, tail.data(), 8);
    return guid;
  }

  // Names: hreftype, next hash entry, length in the low byte, then the characters.
  std::u16string Name(DWORD offset) const {
    const std::size_t at = At(kNames, offset, 12);
    const std::size_t length = reader_.Dword(at + 8) & 0xFF;
    // The characters need their own range check, since the first one covered just the 12-byte
    // entry header. It also bounded offset, so offset + 12 cannot wrap.
    return AnsiToUtf16(reader_.Bytes(At(kNames, offset + 12, length), length));
  }

  // Strings: a 16-bit length, then the characters. A negative offset means none.
  std::u16string String(DWORD offset) const {
    if (static_cast<LONG>(offset) < 0)
      return {};
    const std::size_t length = reader_.Word(At(kStrings, offset, 2));
    return AnsiToUtf16(reader_.Bytes(At(kStrings, offset + 2, length), length));
  }

private:
  // Held by reference, so the Reader must be declared before the Layout and outlive it, as in
  // Parse.
  const Reader& reader_;
  std::array<SegmentPlace, kSegmentCount> segments_{};
};

} // namespace

std::optional<TypeLibFile> TypeLibFile::Parse(const BYTE* data, std::size_t size) {
  if (!data)
    return std::nullopt;
  try {
    const Reader reader(data, size);
    if (reader.Dword(0) != kMagic || reader.Dword(4) != kFormatVersion)
      return std::nullopt;
    const DWORD platformFlags = reader.Dword(0x14);
    const DWORD typeCount = reader.Dword(0x20);
    // Bounds the loop and the table arithmetic below before the count is used: a file of 1000
    // bytes has room for at most 10 records of 100 bytes.
    if (typeCount > size / kTypeInfoSize)
      return std::nullopt;
    // One DWORD per type follows the header, after an extra DWORD if the flag is set, and then
    // comes the directory. With the flag and 3 types, the table starts at 0x58 and the directory
    // at 0x64.
    std::size_t typeOffsets = kHeaderSize + ((platformFlags & kHelpDllFlag) ? 4 : 0);
    const Layout layout(reader, typeOffsets + 4 * std::size_t{typeCount}, size);

    TypeLibFile file;
    // The library's GUID is required: a negative offset becomes a huge DWORD, fails the check in
    // At and rejects the file.
    file.libid = layout.Guid(reader.Dword(0x08));
    file.lcid = reader.Dword(0x10);
    file.platform = static_cast<int>(platformFlags & 0x0F);
    const DWORD version = reader.Dword(0x18);
    // The major number is in the low word, so 0x00020001 is version 1.2.
    file.majorVersion = static_cast<WORD>(version & 0xFFFF);
    file.minorVersion = static_cast<WORD>(version >> 16);
    file.flags = static_cast<WORD>(reader.Dword(0x1C));
    file.helpString = layout.String(reader.Dword(0x24));
    file.name = layout.Name(reader.Dword(0x38));

    for (DWORD i = 0; i < typeCount; ++i, typeOffsets += 4) {
      // Checking the whole record once covers the field reads below, the last of which ends at
      // 0x38.
      const std::size_t at = layout.At(kTypeInfos, reader.Dword(typeOffsets), kTypeInfoSize);
      Type type;
      type.kind = static_cast<int>(reader.Dword(at) & 0x0F);
      const DWORD guidOffset = reader.Dword(at + 0x2C);
      // Unlike the library, a type may have no GUID; a negative offset leaves the optional empty.
      if (static_cast<LONG>(guidOffset) >= 0)
        type.guid = layout.Guid(guidOffset);
      type.flags = static_cast<WORD>(reader.Dword(at + 0x30));
      type.name = layout.Name(reader.Dword(at + 0x34));
      file.types.push_back(std::move(type));
    }
    return file;
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

} // namespace zev::compat
