#include <string>

#include <gtest/gtest.h>

#include "HostErrorInfo.h"
#include "errors/MessageText.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"
#include "support/TempRegistryRoot.h"

namespace {

using zev::test::CallAsComMethod;
using zev::test::TakeHostErrorInfo;

struct MessageCase {
  const char* name;
  UINT id;
  const char16_t* text;
};

void PrintTo(const MessageCase& row, std::ostream* out) {
  *out << row.name;
}

// Tests below use rows 0 and 10 by position, so new rows belong at the end. The texts are compared
// character by character, including line feeds and double blanks such as the one after "Kontakte".
const MessageCase kMessages[] = {
    {"NotAuthenticated", zev::msg::kNotAuthenticated,
     u"Die Chipkarte ist nicht im authentifizierten Zustand. Bitte authentifizieren Sie sich mit Hilfe Ihrer "
     u"PIN."},
    {"CardError", zev::msg::kCardError,
     u"Chipkartenfehler. Bitte beginnen Sie erneut mit der Authentifizierung."},
    {"ClassDescription", zev::msg::kClassDescription, u"Sorvent Kavio ZEVSecurityICC Class"},
    {"TransportPinOrTimeout", zev::msg::kTransportPinOrTimeout,
     u"Es wurde eine TransportPIN eingegeben oder der Vorgang wurde wegen Zeit\u00fcberschreitung "
     u"abgebrochen."},
    {"PinInvalid", zev::msg::kPinInvalid, u"Die eingegebene PIN ist nicht g\u00fcltig."},
    {"NotPersonalised", zev::msg::kNotPersonalised, u"Die Chipkarte wurde noch nicht personalisiert."},
    {"CardLocked", zev::msg::kCardLocked,
     u"Die Chipkarte hat sich wegen zu vieler PIN Fehlversuche selbst gesperrt. Wenden Sie sich bitte an Ihr "
     u"Kreditinstitut."},
    {"CardNotSupported", zev::msg::kCardNotSupported, u"Die Chipkarte wird nicht unterst\u00fctzt."},
    {"KeyMissing", zev::msg::kKeyMissing,
     u"Der ben\u00f6tigte kryptographische Schl\u00fcssel liegt nicht vor."},
    {"WriteProtected", zev::msg::kWriteProtected,
     u"Diese Chipkarte wurde auf einem anderen System eingerichtet und mit einem systemspezifischen "
     u"Schreibschutz versehen. Der Inhalt dieser Chipkarte kann von diesem Programm deshalb nicht "
     u"ver\u00e4ndert "
     u"werden. Verwenden Sie bitte die Software die mit dieser Chipkarte ausgeliefert wurde um Inhalte zu "
     u"\u00e4ndern."},
    {"PinTriesLeft", zev::msg::kPinTriesLeft,
     u"Die eingegebene PIN ist nicht g\u00fcltig.\n\nAchtung! Wird die PIN mehrmals falsch eingegeben, so "
     u"sperrt "
     u"sich die Chipkarte unwiderruflich selbst.\n\nAnzahl noch m\u00f6glicher PIN-Versuche, bevor die "
     u"Chipkarte "
     u"gesperrt wird:   %d"},
    {"PinPadTimeout", zev::msg::kPinPadTimeout,
     u"Die PIN wurde nicht am Chipkartenleser eingegeben. Der Vorgang wurde wegen Zeit\u00fcberschreitung "
     u"abgebrochen."},
    {"PinNotChangeable", zev::msg::kPinNotChangeable,
     u"Die PIN kann bei dieser Chipkarte nicht ge\u00e4ndert werden."},
    {"PinNotChangeableOnReader", zev::msg::kPinNotChangeableOnReader,
     u"Die PIN kann im Modus f\u00fcr sichere PIN-Eingabe (Chipkartenleser der Klasse 2) nicht ge\u00e4ndert "
     u"werden.\n\nIhre PIN wurde nicht ge\u00e4ndert!\n\nBitte verwenden Sie die Homebanking Kontakte  "
     u"Verwaltung in der Systemsteuerung zur \u00c4nderung der Chipkarten PIN."},
};

class MessageTableTest : public ::testing::TestWithParam<MessageCase> {
protected:
  zev::test::TempRegistryRoot registry_;
};

TEST_P(MessageTableTest, HostReadsTheGermanTextWithTheModulesProgId) {
  zev::test::RegisterModuleProgId();
  // The lambda needs no capture, because GetParam is a static member of the fixture's base.
  const HRESULT hr = CallAsComMethod([] { throw svCOM::Error(E_FAIL, GetParam().id); });

  EXPECT_EQ(hr, E_FAIL);
  const auto info = TakeHostErrorInfo();
  ASSERT_TRUE(info.present);
  // Thrown by its id alone a message is not formatted, so the PinTriesLeft row still ends in a
  // literal %d here.
  EXPECT_EQ(info.description, GetParam().text);
  EXPECT_EQ(info.source, u"Sorvent.ZEVSecurityICC.1");
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageTableTest, ::testing::ValuesIn(kMessages),
                         [](const auto& row) { return std::string(row.param.name); });

// Leaves the ProgID unregistered, unlike the parameterised test, which registers it in its body.
class MessageReportTest : public ::testing::Test {
protected:
  zev::test::TempRegistryRoot registry_;
};

// The source is looked up through the class's registration and stays empty without it; the
// description must still arrive, as it does not depend on the registry.
TEST_F(MessageReportTest, UnregisteredClassReportsNoSource) {
  CallAsComMethod([] { throw svCOM::Error(E_UNEXPECTED, zev::msg::kNotAuthenticated); });

  const auto info = TakeHostErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(info.source, u"");
  EXPECT_EQ(info.description, kMessages[0].text);
}

TEST_F(MessageReportTest, PinTriesLeftEndsInThreeBlanksAndTheNumber) {
  const HRESULT hr = CallAsComMethod([] {
    throw svCOM::Error(0x800463C2, zev::msg::FormatWithNumber(zev::msg::kPinTriesLeft, 2)->c_str());
  });

  EXPECT_EQ(hr, static_cast<HRESULT>(0x800463C2));
  const auto info = TakeHostErrorInfo();
  std::u16string expected = kMessages[10].text;
  expected.replace(expected.find(u"%d"), 2, u"2");
  EXPECT_EQ(info.description, expected);
  EXPECT_TRUE(info.description.ends_with(u"gesperrt wird:   2"));
}

TEST_F(MessageReportTest, MissingEntryFallsBackToTheSystemText) {
  // Id 1 has no entry in the table, so the description has to come from the HRESULT instead of
  // being empty.
  CallAsComMethod([] { throw svCOM::Error(E_INVALIDARG, 1u); });

  const auto info = TakeHostErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_FALSE(info.description.empty());
  EXPECT_EQ(info.description, zev::test::SystemText(E_INVALIDARG));
}

TEST_F(MessageReportTest, MissingEntryWithANumberFallsBackToTheSystemText) {
  EXPECT_FALSE(zev::msg::FormatWithNumber(1u, 2));
  CallAsComMethod([] {
    const std::optional<std::string> text = zev::msg::FormatWithNumber(1u, 2);
    throw svCOM::Error(E_INVALIDARG, text ? text->c_str() : nullptr);
  });

  const auto info = TakeHostErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_EQ(info.description, zev::test::SystemText(E_INVALIDARG));
}

} // namespace
