// Helpers of the ZKA card tests: raised errors as values, hex of ASCII text, a ZKA card on a
// scripted terminal.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cards/ChipcardTestAccess.h"
#include "cards/KavioZKAChipcard.h"
#include "cards/ZKAChipcardTestSeam.h"
#include "errors/svCOM.h"
#include "support/ScriptedChannel.h"

namespace zev::cards::zkatest {

// The defaults describe an operation that raised nothing: thrown is false and the code is S_OK.
struct Raised {
  bool thrown = false;
  HRESULT code = S_OK;
  int line = 0;
  std::string file;
  std::u16string description;
};

// Turns an error into a value, so that a test can compare several of its parts. Only
// svCOM::Exception is caught; another exception type passes through to the test.
inline Raised Raise(const std::function<void()>& operation) {
  Raised raised;
  try {
    operation();
  } catch (const svCOM::Exception& e) {
    raised.thrown = true;
    raised.code = e.Code();
    raised.line = e.Line();
    raised.file = e.File();
    const Bstr description = Bstr::Attach(e.GetDescription());
    raised.description = std::u16string(description.View());
  }
  return raised;
}

// The module's text of a message number; never empty, so comparisons with it are not vacuous.
inline std::u16string MessageText(UINT id) {
  std::u16string text = Raise([id] { throw svCOM::Error(E_FAIL, id); }).description;
  EXPECT_FALSE(text.empty()) << "message " << id;
  return text;
}

// The loop variable is unsigned so that a byte above 7F gives a valid index after the shift. "B"
// becomes "42".
inline std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : text)
    hex += {kDigits[c >> 4], kDigits[c & 15]};
  return hex;
}

inline Bstr Text(const std::string& text) {
  return Bstr::FromAnsi(text);
}

inline constexpr char kSelectSignatureApp[] = "00A4040C06D27600006601";
inline constexpr char kSelectDescriptions[] = "00A4020C020013";
inline constexpr char kSelectNotepad[] = "00A4040C09D2760000254E500100";
inline constexpr char kCertificate[] = "3082000401020304";

// Writes the low eight bits only: 65 gives "41", but 256 would give "00", so lengths must stay
// below 256.
inline std::string Format2(std::size_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 15], kDigits[value & 15]};
}

// The defaults describe a complete card; a test changes only the part it is about.
struct CardLayout {
  bool certificate = true;
  bool decipherKeyFile = true;
  // Goes into each regular description record. With "0000" the script expects no key file to be
  // selected after the description.
  std::string counter = "FFFE";
  // A description record (0, 1, 2 for keys 258, 129, 134) answered with this text instead.
  int oddRecord = -1;
  std::string oddDescription;
};

inline const char* const kModuli[] = {"11111111", "22222222", "33333333"};

// The traffic of ReadCardKeys on a card with three description records (258, 129, 134).
inline void ExpectCardKeys(test::ScriptedTerminal& s, const CardLayout& layout) {
  // The order below is the order in which the commands must arrive.
  s.Expect(kSelectSignatureApp, "").Expect("00A4020C021F00", "");
  s.Expect("00B0000080", layout.certificate ? "A1048502C000" : "", 0x6282);
  s.Expect(kSelectDescriptions, "");
  // The certificate is read in between, from another file, so the descriptions are selected again
  // before each record.
  if (layout.certificate)
    s.Expect("00A4020C02C000", "").Expect("00B0000080", kCertificate);
  const char* const records[] = {"00B2010400", "00B2020400", "00B2030400"};
  const char* const files[] = {"0E01", "0E02", "0E03"};
  for (int i = 0; i < 3; ++i) {
    if (i == layout.oddRecord) {
      s.Expect(kSelectDescriptions, "").Expect(records[i], layout.oddDescription);
      continue;
    }
    s.Expect(kSelectDescriptions, "").Expect(records[i], "9102" + layout.counter + "8406A0B0C0D0" + files[i]);
    if (layout.counter == "0000")
      continue;
    // Only the third key file can be absent; its selection is then answered with 6A82 and no read
    // follows.
    const bool readable = i != 2 || layout.decipherKeyFile;
    s.Expect(std::string("00A4020C02") + files[i], "", readable ? 0x9000 : 0x6A82);
    if (readable)
      s.Expect("00B0000080", std::string("81820004") + kModuli[i], 0x6282);
  }
}

// UPDATE RECORD of contact 1 holding BankCode "1" and the key numbers.
inline void ExpectStore(test::ScriptedTerminal& s, const std::string& numbers) {
  // Besides the n digits the content has 5 + 5 + 4 = 14 bytes, and F0, 81 and the length make it
  // 17. With 18 digits the lengths are 23 for the record, 20 for the content and 14 for E3.
  const std::size_t n = numbers.size();
  s.Expect(kSelectNotepad, "")
      .Expect("00DC01D4" + Format2(17 + n) + "F081" + Format2(14 + n) + "E003303031E103C30131E3" +
                  Format2(2 + n) + "CA" + Format2(n) + Hex(numbers),
              "");
}

class ZKACardFixture : public ::testing::Test {
protected:
  // Declared first because the script reference and the card are both built from it; members are
  // constructed in this order.
  test::ScriptedChannel channel;
  test::ScriptedTerminal& script = channel.Script();
  ZKAChipcard card{channel};
};

} // namespace zev::cards::zkatest
