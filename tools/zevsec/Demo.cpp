/*
 * Runs an end-to-end check of the security module against freshly made virtual cards, one for each
 * built-in kind, inside a temporary registry folder. Run registers the libraries, creates each
 * card image and hands it to RunCard, which goes through the card functions in order. Step wraps
 * each action: it turns an exception into a failed entry, prints the outcome and adds it to the
 * JSON report. The steps on a card build on each other, since they share one session and the bank
 * keys made along the way, and the last one closes that session to log in anew.
 */
#include "Demo.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "DemoCrypto.h"
#include "HostError.h"
#include "SecuritySession.h"
#include "ServerRegistration.h"
#include "sim/VirtualCard.h"

namespace zev::tools {

namespace {

// The virtual cards are created with kPin; kNewPin is tried in the last step of RunCard and must
// differ from it for that step to prove anything.
constexpr const char* kPin = "123456";
constexpr const char* kNewPin = "654321";

// ZEV_COMPAT_ROOT points at a fresh folder while the demo runs; the folder goes afterwards.
class TemporaryRegistry {
public:
  TemporaryRegistry() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and the final
    // path is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "zevsec-demo-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw HostError::Plain("Kein temporärer Ordner für die Demo.");
    path_ = pattern;
    // The old value is copied because setenv may invalidate the pointer from getenv. The optional
    // keeps a variable that was unset apart from one set to empty text, so the destructor can
    // restore either case.
    if (const char* previous = std::getenv("ZEV_COMPAT_ROOT"))
      previous_ = previous;
    setenv("ZEV_COMPAT_ROOT", path_.c_str(), 1);
  }
  // The environment is restored first, then the folder is removed with everything in it, the card
  // images included. The error_code overload is used so that a failed removal does not throw out
  // of a destructor.
  ~TemporaryRegistry() {
    if (previous_)
      setenv("ZEV_COMPAT_ROOT", previous_->c_str(), 1);
    else
      unsetenv("ZEV_COMPAT_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would restore the variable and delete the folder a second time, while the first object
  // is still in use.
  TemporaryRegistry(const TemporaryRegistry&) = delete;
  TemporaryRegistry& operator=(const TemporaryRegistry&) = delete;
  const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// Gives the 20 raw bytes of the digest; callers convert them to hex for the module.
Bytes Sha1(const std::string& text) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The modulus as the module shows it (KeyAttribute 8), without leading zero bytes.
Bytes ModulusOf(SecuritySession& session, LONG keyId) {
  // The zero bytes must go because callers use the size as the true key length, both to show the
  // bits and to build a block of the right size. A key without a modulus, or with nothing but
  // zeros, raises an error instead of giving a length of 0.
  Bytes modulus = DemoCrypto::FromHex(session.KeyAttribute(keyId, 8).value_or(""));
  while (!modulus.empty() && modulus.front() == 0)
    modulus.erase(modulus.begin());
  if (modulus.empty())
    throw HostError::Plain("Der Schlüssel " + std::to_string(keyId) + " hat keinen Modulus.");
  return modulus;
}

// The session key carried in a deciphered block: right-aligned in zeros (Orlanet, GD) or behind
// PKCS #1 v1.5 type 2 padding (ZKA).
std::optional<Bytes> SessionKeyInBlock(const Bytes& block, std::size_t keyBytes, bool pkcs1) {
  if (block.size() < keyBytes)
    return std::nullopt;
  if (pkcs1) {
    // 11 bytes is the smallest padded block: the two leading bytes, at least eight padding bytes
    // and the zero that ends them.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02)
      return std::nullopt;
    // The search for the zero byte starts behind the two header bytes. Padding fills indexes 2 to
    // 9 at least, so a separator before index 10 means it is too short, and reaching the end means
    // there is none.
    std::size_t separator = 2;
    while (separator < block.size() && block[separator] != 0)
      ++separator;
    if (separator < 10 || separator == block.size())
      return std::nullopt;
    // Everything behind the separator is returned, whatever its length; the caller's comparison
    // with the expected key catches a wrong size.
    return Bytes(block.begin() + static_cast<std::ptrdiff_t>(separator) + 1, block.end());
  }
  // Every byte before the key must be zero: with a 96-byte block and a 16-byte key these are the
  // indexes 0 to 79. Adding keyBytes to i avoids an unsigned subtraction.
  for (std::size_t i = 0; i + keyBytes < block.size(); ++i)
    if (block[i] != 0)
      return std::nullopt;
  return Bytes(block.end() - static_cast<std::ptrdiff_t>(keyBytes), block.end());
}

// Meant for use inside a Step body, where the exception becomes a failed step with this text as
// its detail.
void Expect(bool condition, const std::string& what) {
  if (!condition)
    throw HostError::Plain(what);
}

} // namespace

// Colour is used only for text output to a terminal, so escape sequences do not end up in JSON,
// pipes or files.
Demo::Demo(const OutputWriter& out) : out_(out), colour_(!out.IsJson() && isatty(STDOUT_FILENO) == 1) {}

// Silent in JSON mode, so that standard output carries only the report printed at the end of Run.
void Demo::Say(const std::string& text) const {
  if (!out_.IsJson())
    std::cout << text << "\n";
}

std::string Demo::Coloured(const std::string& text, bool ok) const {
  if (!colour_)
    return text;
  return (ok ? "\033[32m" : "\033[31m") + text + "\033[0m";
}

// The body does the work and returns the detail text, which may be empty or have several lines; it
// signals failure by throwing. The entry is appended to steps in both cases, and the result tells
// the caller whether to go on.
bool Demo::Step(Json& steps, const std::string& name, const std::function<std::string()>& body) {
  Json step{{"step", name}};
  try {
    const std::string detail = body();
    step["ok"] = true;
    step["detail"] = detail;
    Say("  [" + Coloured("ok", true) + "] " + name);
    if (!detail.empty())
      for (std::size_t start = 0; start < detail.size();) {
        // Prints the detail line by line so that each line is indented. For "a\nb" the first pass
        // prints "a" and moves start to 2, the second finds no line break, prints "b" and ends the
        // loop. A line break at the very end adds no empty line.
        const std::size_t end = detail.find('\n', start);
        Say("         " + detail.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? detail.size() : end + 1;
      }
  } catch (const HostError& error) {
    // A HostError also carries a result code, which is added to the text; other standard
    // exceptions give only their message.
    step["ok"] = false;
    step["detail"] = error.Description() + " (HRESULT " + OutputWriter::HexCode(error.Code()) + ")";
    Say("  [" + Coloured("FAILED", false) + "] " + name + ": " + step["detail"].get<std::string>());
  } catch (const std::exception& error) {
    step["ok"] = false;
    step["detail"] = error.what();
    Say("  [" + Coloured("FAILED", false) + "] " + name + ": " + error.what());
  }
  steps.push_back(step);
  return step["ok"].get<bool>();
}

int Demo::Run() {
  // Declared first so that it is destroyed last: the libraries are registered, and the sessions
  // opened and closed, while the variable still points at the temporary folder.
  TemporaryRegistry registry;
  Json report{{"registry", registry.Path().string()}, {"cards", Json::array()}};
  Say("zevsec demo: a fresh virtual card of each kind, in a registry of its own (" +
      registry.Path().string() + ", removed at the end).");

  Say("\nRegistering the security module and the simulated terminal, as `zevsec register` does:");
  std::vector<std::string> libraries{"libzevsecurityicc.so", "libzevsim.so"};
  // The banking library is optional and is registered only if it can be found; the other two are
  // always in the list, so a missing one shows as a failure.
  if (!ServerRegistration::Find("libzevbanking.so").empty())
    libraries.push_back("libzevbanking.so");
  bool registered = true;
  // All outcomes are printed even after a failure. A single failed library clears registered, and
  // then no card is run.
  for (const auto& outcome : ServerRegistration::Run(libraries, false)) {
    const bool ok = SUCCEEDED(outcome.result);
    registered = registered && ok;
    Say("  [" + Coloured(ok ? "ok" : "FAILED", ok) + "] " + outcome.library + "  " +
        (outcome.path.empty() ? "not found" : outcome.path) +
        (ok ? "" : "  " + OutputWriter::HexCode(outcome.result) + " " + SystemText(outcome.result)));
  }
  report["registered"] = registered;

  std::vector<std::pair<std::string, bool>> summary;
  for (const sim::VirtualCardKind& kind : sim::BuiltInCardKinds()) {
    const std::string name = kind.name;
    // The image lies in the temporary folder and so disappears together with the registry.
    const std::string image = (registry.Path() / (name + ".card.json")).string();
    Json steps = Json::array();
    Say("\n" + name + " card (" + image + ")");
    bool ok = Step(steps, "Create a fresh virtual " + name + " card with one contact (zevsim new)", [&] {
      sim::NewCardOptions options;
      options.kind = kind.kind;
      options.pin = kPin;
      sim::NewContact contact;
      contact.bankName = "Demobank";
      contact.bankCode = "12030000";
      contact.userId = "DEMOUSER";
      contact.customerId = "DEMOCUST";
      contact.commAddress = "hbci.example.de";
      contact.addressSuffix = "3000";
      options.contacts = {contact};
      sim::CreateCardImage(image, options);
      return std::string();
    });
    // The short circuit skips RunCard when registration or the creation of the image failed. The
    // card then counts as failed, and its report holds only the creation step.
    ok = registered && ok && RunCard(name, image, steps);
    summary.emplace_back(name, ok);
    report["cards"].push_back({{"kind", name}, {"ok", ok}, {"steps", steps}});
  }

  bool all = true;
  Say("\nSummary");
  for (const auto& [name, ok] : summary) {
    all = all && ok;
    // Pads the name to ten columns: "zka" gets seven spaces. Card kind names must not be longer
    // than ten characters, since the subtraction is unsigned.
    Say("  " + name + std::string(10 - name.size(), ' ') + Coloured(ok ? "OK" : "FAILED", ok));
  }
  report["ok"] = all;
  // In JSON mode this is the only output, printed once all cards are done.
  if (out_.IsJson())
    out_.Print(report);
  // The result is 0 only if every card passed, which makes it fit for use as an exit code.
  return all ? 0 : 1;
}

bool Demo::RunCard(const std::string& kindName, const std::string& image, Json& steps) {
  // The card kind decides the schemes used below: PKCS #1 padding and 2048-bit bank keys for zka,
  // zero-padded blocks, ISO 9796 signatures and 768-bit bank keys for the others.
  const bool zka = kindName == "zka";
  const std::size_t bankKeyBits = zka ? 2048 : 768;
  SessionOptions options;
  options.cardImage = image;
  options.contact = "1";
  // Held in an optional because it is created inside the first step and closed inside the last,
  // while the steps between use it through the captured reference.
  std::optional<SecuritySession> session;
  bool ok = true;

  ok &= Step(steps,
             "Create the module by ProgID \"Sorvent.ZEVSecurityICC.1\", hand it the simulated terminal "
             "and authenticate with the PIN",
             [&] {
               session.emplace(options);
               session->AuthenticateWith(kPin);
               return "IsAuthenticated = " + session->ParameterText("IsAuthenticated") +
                      ", CID = " + session->ParameterText("CID");
             });
  // The later steps dereference session, so the run ends here if it could not be opened or the
  // login failed.
  if (!ok)
    return false;

  // From here on a failed step does not stop the run: &= evaluates Step every time and only
  // remembers that something failed, so one run reports all problems.
  ok &= Step(steps, "Show the current contact as XML (get_Parameter \"XML\")",
             [&] { return session->ParameterText("XML"); });

  ok &= Step(steps, "List the keys (state, number, version, modulus length)", [&] {
    std::string lines;
    for (LONG id : {129, 134, 145, 150}) {
      const std::string state = session->KeyAttribute(id, 1).value_or("-");
      lines += (lines.empty() ? "" : "\n") + std::to_string(id) + ": state " + state + ", number " +
               session->KeyAttribute(id, 6).value_or("-") + ", version " +
               session->KeyAttribute(id, 7).value_or("-");
      // Only the customer's keys are asked for a modulus, because the bank keys are not imported
      // until the next step and ModulusOf throws when there is none. A modulus of 96 bytes is
      // shown as 768 bits.
      if (id == 129 || id == 134)
        lines += ", " + std::to_string(ModulusOf(*session, id).size() * 8) + " bits";
    }
    return lines;
  });

  // Kept outside the step because later steps need the private halves: the one for 150 to
  // decipher, the one for 145 to sign. If generation fails they stay empty, and those steps report
  // "no bank key" instead of using them.
  std::optional<RsaKeyPair> bankSignature, bankEncipher;
  ok &= Step(steps,
             "Import a bank key pair made on the spot with OpenSSL (" + std::to_string(bankKeyBits) +
                 " bits): 145 for signatures, 150 for encipherment",
             [&] {
               bankSignature = RsaKeyPair::Generate(static_cast<int>(bankKeyBits));
               bankEncipher = RsaKeyPair::Generate(static_cast<int>(bankKeyBits));
               // Only the modulus goes to the module, as hex, with number 1, version 1 and no
               // certificate.
               session->ImportPublicKey(145, 1, 1, DemoCrypto::Hex(bankSignature->Modulus()), 0, "");
               session->ImportPublicKey(150, 1, 1, DemoCrypto::Hex(bankEncipher->Modulus()), 0, "");
               return "145: state " + session->KeyAttribute(145, 1).value_or("-") + ", 150: state " +
                      session->KeyAttribute(150, 1).value_or("-");
             });

  ok &= Step(steps, "EncryptSessionKey with the bank's key 150; the bank deciphers it with its private key",
             [&] {
               Expect(bankEncipher.has_value(), "no bank key");
               const Bytes sessionKey = DemoCrypto::RandomBytes(16);
               const std::string cryptogram = session->EncryptSessionKey(DemoCrypto::Hex(sessionKey));
               // The private operation gives the whole block with its padding, so the key still
               // has to be taken out of it.
               Bytes block = bankEncipher->PrivateOperation(DemoCrypto::FromHex(cryptogram));
               const auto recovered = SessionKeyInBlock(block, sessionKey.size(), zka);
               // An empty optional never equals a key, so a malformed block and a wrong key both
               // fail here.
               Expect(recovered == sessionKey, "the bank found another session key in the cryptogram");
               return "session key " + DemoCrypto::Hex(sessionKey) + " -> " +
                      std::to_string(cryptogram.size() / 2) + "-byte cryptogram, deciphered by the bank";
             });

  ok &= Step(steps,
             "DecryptSessionKey on the card with the customer's key 134 (the cryptogram made with "
             "OpenSSL for the card's public key 134, as a bank would)",
             [&] {
               const Bytes modulus = ModulusOf(*session, 134);
               const Bytes sessionKey = DemoCrypto::RandomBytes(16);
               // The block must be as long as the card's modulus and padded the way this card kind
               // expects, hence the modulus is read from the card first.
               const Bytes block = zka ? DemoCrypto::Pkcs1Type2Block(sessionKey, modulus.size())
                                       : DemoCrypto::ZeroPaddedBlock(sessionKey, modulus.size());
               const std::string answer =
                   session->DecryptSessionKey(DemoCrypto::Hex(DemoCrypto::PublicOperation(modulus, block)));
               Bytes plain = DemoCrypto::FromHex(answer);
               // The answer may be the key alone or the key behind zeros. Stripping stops at the
               // key's length, so a random key that itself begins with a zero byte is still
               // compared in full.
               while (plain.size() > sessionKey.size() && plain.front() == 0)
                 plain.erase(plain.begin());
               Expect(plain == sessionKey, "the card deciphered " + answer + " instead of the session key");
               return "session key " + DemoCrypto::Hex(sessionKey) + " recovered on the card";
             });

  ok &= Step(steps,
             std::string("SignMessageDigest with key 129, checked with the card's public key (") +
                 (zka ? "PKCS #1 v1.5, SHA-1 DigestInfo" : "ISO/IEC 9796-1") + ")",
             [&] {
               // The card kind is part of the text, so each card signs a different digest.
               const Bytes digest = Sha1("zevsec demo order " + kindName);
               const Bytes signature =
                   DemoCrypto::FromHex(session->SignMessageDigest(DemoCrypto::Hex(digest)));
               const Bytes modulus = ModulusOf(*session, 129);
               // The check runs in DemoCrypto with the public key read from the card, not in the
               // module, so the module does not vouch for its own signature.
               const bool good = zka ? DemoCrypto::VerifyPkcs1Sha1(modulus, digest, signature)
                                     : DemoCrypto::VerifyIso9796(modulus, digest, signature);
               Expect(good, "the signature does not verify with the card's public key 129");
               return "digest " + DemoCrypto::Hex(digest) + ", signature of " +
                      std::to_string(signature.size()) + " bytes verified, signature ID now " +
                      session->ParameterText("SignatureID");
             });

  ok &= Step(steps, "VerifySignature of a bank signature with key 145 (and a forged one)", [&] {
    Expect(bankSignature.has_value(), "no bank key");
    const Bytes digest = Sha1("zevsec demo bank message " + kindName);
    // The bank side signs with the private key whose modulus was imported as 145, in the scheme
    // that matches the card kind.
    const Bytes signature =
        zka ? bankSignature->PrivateOperation(DemoCrypto::Pkcs1Sha1Block(digest, bankSignature->Size()))
            : DemoCrypto::SignIso9796(*bankSignature, digest);
    Expect(session->VerifySignature(DemoCrypto::Hex(digest), DemoCrypto::Hex(signature)),
           "the module rejected the bank's signature");
    // Flipping one bit of the digest while keeping the signature shows that the module really
    // compares the two. The module has to answer false; an exception would fail the step.
    Bytes forged = digest;
    forged[0] ^= 0x01;
    Expect(!session->VerifySignature(DemoCrypto::Hex(forged), DemoCrypto::Hex(signature)),
           "the module accepted a signature over another digest");
    return std::string("genuine signature good, signature over another digest bad");
  });

  ok &= Step(steps, "Change the contact field CustomerID and read it back", [&] {
    // The last step looks for this same value after a new login, so both places must be changed
    // together.
    session->SetParameter("CustomerID", "DEMO4711");
    const std::string value = session->ParameterText("CustomerID");
    Expect(value == "DEMO4711", "CustomerID reads back as '" + value + "'");
    return "CustomerID = " + value;
  });

  ok &= Step(
      steps, "Change the PIN, then log in again with the new PIN: the contact field is on the card", [&] {
        // Some cards keep their PIN for good; the module must then refuse the change and the old PIN stays.
        const bool changeable = session->ParameterText("CanChangePassphrase") == "1";
        std::string outcome = "new PIN accepted";
        if (changeable) {
          session->ChangePinTo(kNewPin);
        } else {
          try {
            session->ChangePinTo(kNewPin);
            Expect(false, "the module changed the PIN of a card that reports CanChangePassphrase = 0");
          } catch (const HostError& refused) {
            // Only E_NOTIMPL passes as the expected refusal; an error with another code fails the
            // step.
            Expect(refused.Code() == E_NOTIMPL, "the PIN change failed with " + refused.Description());
            outcome =
                "this card kind keeps its PIN (CanChangePassphrase = 0): the module refused the change (\"" +
                refused.Description() + "\"), the old PIN still works";
          }
        }
        // The first session is closed before the second opens, so the value read below comes from
        // the card image and not from the old module's memory. The session is empty afterwards, so
        // a new step that uses it belongs before this one.
        session.reset();
        SecuritySession again(options);
        // Logging in with the PIN that should now be valid proves the outcome: the new one after a
        // change, the original one after a refusal.
        again.AuthenticateWith(changeable ? kNewPin : kPin);
        const std::string value = again.ParameterText("CustomerID");
        Expect(value == "DEMO4711", "after the new login CustomerID reads '" + value + "'");
        return outcome + ", CustomerID = " + value;
      });
  return ok;
}

} // namespace zev::tools
