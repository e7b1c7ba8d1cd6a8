// Numbers of the module's German string-table entries.
#pragma once

namespace zev::msg {

// Gives names to the string-table identifiers, which run from 2 to 15 without gaps. Each value has
// to match its entry in the resource, because the text is looked up by number alone.
inline constexpr unsigned kNotAuthenticated = 2;
inline constexpr unsigned kCardError = 3;
inline constexpr unsigned kClassDescription = 4;
inline constexpr unsigned kTransportPinOrTimeout = 5;
inline constexpr unsigned kPinInvalid = 6;
inline constexpr unsigned kNotPersonalised = 7;
inline constexpr unsigned kCardLocked = 8;
inline constexpr unsigned kCardNotSupported = 9;
inline constexpr unsigned kKeyMissing = 10;
inline constexpr unsigned kWriteProtected = 11;
inline constexpr unsigned kPinTriesLeft = 12;
inline constexpr unsigned kPinPadTimeout = 13;
inline constexpr unsigned kPinNotChangeable = 14;
inline constexpr unsigned kPinNotChangeableOnReader = 15;

} // namespace zev::msg
