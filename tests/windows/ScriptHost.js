// A script host of the security module under cscript: creates it and the simulated terminal by
// ProgID (the terminal takes its card image from the user's ZEVSim "CardImage" setting), then
// authenticates, reads the contact XML, signs and verifies. Arguments: the card kind's <Type>
// element. Every error is caught; the exit code is the number of failed checks, and "OK" is the
// last line when all held.
var failures = 0;
var digest = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
var notAuthenticated = "Die Chipkarte ist nicht im authentifizierten Zustand. " +
    "Bitte authentifizieren Sie sich mit Hilfe Ihrer PIN.";
var wrongPin = "Die eingegebene PIN ist nicht g\u00fcltig.";

function check(good, what) {
  WScript.Echo((good ? "pass: " : "FAIL: ") + what);
  if (!good) failures++;
}

// The error a call throws, or null when it returns.
function thrown(call) {
  try {
    call();
  } catch (e) {
    return e;
  }
  return null;
}

function run(type) {
  var security = new ActiveXObject("Sorvent.ZEVSecurityICC.1");
  check(true, "the module is created by its ProgID");

  var error = thrown(function () { security.SignMessageDigest(129, digest); });
  check(error != null && (error.number >>> 0) == 0x8000FFFF, "signing before authentication fails with E_UNEXPECTED");
  check(error != null && error.description == notAuthenticated, "its description is German message 2");

  var terminal = new ActiveXObject("Sorvent.ZEVSimTerminal.1");
  check(terminal.CardTerminalParameter("CardImage") != "", "the simulated terminal holds the card image");
  security.CardTerminal = terminal;
  error = thrown(function () { security.Authenticate("", "999999"); });
  check(error != null && error.description.indexOf(wrongPin) == 0, "a wrong PIN is refused with German message 12");

  // A failed authentication lets go of the terminal.
  security.CardTerminal = terminal;
  security.Authenticate("", "123456");
  check(true, "the right PIN authenticates");

  var xml = security.Parameter("XML");
  check(xml.indexOf("<Contact>") == 0 && xml.indexOf(type) > 0, "the contact XML names the card kind");

  var signature = security.SignMessageDigest(129, digest);
  var modulus = security.KeyAttribute(129, 8);
  check(signature.length == modulus.length, "the signature is as long as the modulus");
  // The card's own public key as the bank's signature key, so the module verifies its signature.
  security.ImportPublicKey(145, 12, 3, modulus);
  check(security.VerifySignature(145, digest, signature) == true, "the signature verifies");
  var other = (digest.charAt(0) == "0" ? "1" : "0") + digest.substring(1);
  check(security.VerifySignature(145, other, signature) == false, "and not for another digest");
}

try {
  if (WScript.Arguments.length != 1) throw new Error("usage: ScriptHost.js TYPE-ELEMENT");
  run(WScript.Arguments(0));
} catch (e) {
  check(false, "uncaught: " + (e.number >>> 0).toString(16) + " " + e.description);
}
if (failures == 0) WScript.Echo("OK");
WScript.Quit(failures);
