#!/usr/bin/env python3
"""The virtual PIN-pad reader through a real pcscd (run by run-pinpad.sh, which starts it):
the module's login and PIN change on the keypad on each kind, through the banking component
(zevsec --keypad), the keypad fed through a FIFO; then independent part 10 clients on the same
reader: pyscard's PCSCPart10, hbci4java's verifyHardPIN on a GD card, libchipcard's gct-tool.
  pinpad.py ZEVSIM ZEVSEC WORK HERE"""
import json, os, shutil, subprocess, sys, time

from smartcard.System import readers
from smartcard.pcsc import PCSCPart10
from smartcard.scard import SCARD_SHARE_DIRECT, SCARD_SHARE_SHARED
from smartcard.Exceptions import SmartcardException

zevsim, zevsec, work, here = sys.argv[1:5]
socket_path = os.path.join(work, "socket", "pinpad")
pin, new_pin = "123456", "654321"
contact = "bank=Testbank,blz=12030000,user=U1,customer=C1,address=hbci.example.de"
failures = []


def check(what, seen, wanted):
    print(f"  {what}: {seen!r}")
    if seen != wanted:
        failures.append(f"{what}: {seen!r}, expected {wanted!r}")


def pinpad_reader():
    for reader in readers():
        if str(reader).startswith("ZEVSim PIN-Pad"):
            return reader
    return None


class Served:
    """A fresh card of a kind in the PIN-pad reader, its keypad a FIFO."""

    count = 0

    def __init__(self, kind, timeout=2):
        Served.count += 1
        self.kind = kind
        name = os.path.join(work, f"{kind}-{Served.count}")
        self.image, self.trace, self.fifo = name + ".json", name + ".trace", name + ".keypad"
        subprocess.run([zevsim, "new", "--kind", kind, "--pin", pin, "--contact", contact, self.image],
                       check=True, capture_output=True)
        os.mkfifo(self.fifo, 0o600)
        self.log = open(name + ".log", "w")
        self.process = subprocess.Popen(
            [zevsim, "serve", "--pinpad", "--socket", socket_path, "--keypad-input", self.fifo,
             "--keypad-timeout", str(timeout), "--trace", self.trace, self.image],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.keys = os.open(self.fifo, os.O_RDWR)
        self.reader = self.wait_for_card()

    def wait_for_card(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            reader = pinpad_reader()
            if reader:
                connection = reader.createConnection()
                try:
                    connection.connect()
                    connection.disconnect()
                    return reader
                except SmartcardException:
                    pass
            time.sleep(0.2)
        self.log.flush()
        with open(self.log.name) as log:
            raise SystemExit(f"{self.kind}: no card in the PIN-pad reader; zevsim said:\n{log.read()}")

    def type(self, *lines):
        os.write(self.keys, "".join(line + "\n" for line in lines).encode())

    def sent(self):
        with open(self.trace) as trace:
            return [line for line in trace.read().splitlines() if line.startswith(">")]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        os.close(self.keys)
        self.log.close()
        # The reader notices the card is gone before the next one comes.
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                connection = self.reader.createConnection()
                connection.connect()
                connection.disconnect()
                time.sleep(0.2)
            except SmartcardException:
                return


def module(served, *command):
    args = [zevsec, "--json", "--reader", str(served.reader), "--keypad", *command]
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def verifies(served):
    return [line for line in served.sent() if line.startswith("> 0020")]


def module_on_keypad(kind):
    """Login (right, wrong with tries left, cancel, time-out) and, where the kind offers it, the PIN
    change, each through the banking component on the keypad."""
    print(f"==== {kind}: the module on the keypad")
    served = Served(kind)
    try:
        served.type(pin)
        done = module(served, "info")
        check(f"{kind} login with the right PIN", done.returncode, 0)

        served.type("999999")
        done = module(served, "info")
        check(f"{kind} login with a wrong PIN fails", done.returncode != 0, True)
        print("   ", (done.stdout + done.stderr).strip().replace("\n", " | "))
        served.type(pin)
        check(f"{kind} the right PIN after a wrong one", module(served, "info").returncode, 0)

        for outcome, keys in (("cancel", ["cancel"]), ("time-out", [])):
            before = len(verifies(served))
            served.type(*keys)
            done = module(served, "info")
            check(f"{kind} login ended by {outcome} fails", done.returncode != 0, True)
            print("   ", (done.stdout + done.stderr).strip().replace("\n", " | "))
            check(f"{kind} no VERIFY after {outcome}", len(verifies(served)), before)

        if kind != "orlanet":
            served.type(pin, pin, new_pin, new_pin)
            check(f"{kind} PIN change on the keypad", module(served, "change-pin").returncode, 0)
            served.type(new_pin)
            check(f"{kind} login with the new PIN", module(served, "info").returncode, 0)
            served.type(pin, new_pin, pin, "1111")
            done = module(served, "change-pin")
            check(f"{kind} PIN change with an unconfirmed new PIN fails", done.returncode != 0, True)
            served.type(new_pin)
            check(f"{kind} the PIN stays after a failed change", module(served, "info").returncode, 0)
    finally:
        served.stop()
    with open(served.log.name) as log:
        notes = log.read()
    check(f"{kind} login took FEATURE_VERIFY_PIN_DIRECT", "keypad: VERIFY PIN DIRECT" in notes, True)
    check(f"{kind} PIN change took FEATURE_MODIFY_PIN_DIRECT", "keypad: MODIFY PIN DIRECT" in notes,
          kind != "orlanet")
    check(f"{kind} no PIN in the card side's log", pin in notes or new_pin in notes, False)
    with open(served.trace) as trace:
        text = trace.read()
    check(f"{kind} no PIN in the trace", any(p.encode().hex().upper() in text for p in (pin, new_pin)), False)


def structure(template, fmt=0x82, block=0x08, length_format=0x00, digits=(8, 4), validation=0x02):
    """A PIN_VERIFY_STRUCTURE as a part 10 client lays it out."""
    data = [30, 0, fmt, block, length_format, digits[0], digits[1], validation, 1, 0x07, 0x04, 0, 0, 0, 0]
    return data + list(len(template).to_bytes(4, "little")) + template


def part10_clients():
    """pyscard's PCSCPart10 and its own PIN structures on a GD card; hbci4java's verifyHardPIN."""
    print("==== pyscard PCSCPart10 on the PIN-pad reader")
    served = Served("gd")
    try:
        connection = served.reader.createConnection()
        connection.connect()
        features = {name for name, _ in PCSCPart10.getFeatureRequest(connection)}
        for wanted in ("FEATURE_VERIFY_PIN_DIRECT", "FEATURE_MODIFY_PIN_DIRECT", "FEATURE_IFD_PIN_PROPERTIES",
                       "FEATURE_GET_TLV_PROPERTIES"):
            check(f"pyscard sees {wanted}", wanted in features, True)
        properties = PCSCPart10.getPinProperties(connection)
        check("pyscard getPinProperties", {k: properties.get(k) for k in ("LcdLayoutX", "LcdLayoutY",
                                                                           "EntryValidationCondition", "TimeOut2")},
              {"LcdLayoutX": 0, "LcdLayoutY": 0, "EntryValidationCondition": 2, "TimeOut2": 0})
        tlv = PCSCPart10.getTlvProperties(connection)
        check("pyscard getTlvProperties PIN sizes", (tlv.get("PCSCv2_PART10_PROPERTY_bMinPINSize"),
                                                    tlv.get("PCSCv2_PART10_PROPERTY_bMaxPINSize")), (4, 14))
        check("pyscard getTlvProperties no display", tlv.get("PCSCv2_PART10_PROPERTY_wLcdLayout"), 0)
        check("pyscard getTlvProperties validation key",
              tlv.get("PCSCv2_PART10_PROPERTY_bEntryValidationCondition"), 2)

        verify = PCSCPart10.hasFeature(PCSCPart10.getFeatureRequest(connection), PCSCPart10.FEATURE_VERIFY_PIN_DIRECT)
        connection.transmit([0x00, 0xA4, 0x04, 0x0C, 0x09, 0xD2, 0x76, 0x00, 0x00, 0x74, 0x48, 0x42, 0x01, 0x10])
        template = [0x00, 0x20, 0x00, 0x90, 0x08] + [0x20] * 8
        served.type("111111")
        check("pyscard VERIFY PIN DIRECT, wrong PIN", connection.control(verify, structure(template))[0], 0x63)
        served.type(pin)
        check("pyscard VERIFY PIN DIRECT, right PIN", connection.control(verify, structure(template)), [0x90, 0x00])
        served.type("123")
        check("pyscard VERIFY PIN DIRECT, too short", connection.control(verify, structure(template)), [0x64, 0x03])
        before = len(served.sent())
        for name, bad in (("block past the data", structure(template, fmt=0x8A)),
                          ("data length off", structure(template)[:-1]),
                          ("template cut", structure(template[:3]))):
            try:
                connection.control(verify, bad)
                refused = False
            except SmartcardException:
                refused = True
            check(f"pyscard structure refused: {name}", refused, True)
        check("pyscard refused structures reach no card", len(served.sent()), before)
        connection.disconnect()
    finally:
        served.stop()

    print("==== hbci4java verifyHardPIN on the PIN-pad reader")
    if not shutil.which("javac") or not os.path.exists(jar):
        print("  hbci4java or Java is missing; left out")
        return
    classes = os.path.join(work, "classes")
    subprocess.run(["javac", "-d", classes, "-cp", jar, os.path.join(here, "ReadGdCardOnKeypad.java")], check=True)
    served = Served("gd")
    try:
        for label, keys, wanted in (("right PIN", [pin], 0), ("cancel", ["cancel"], 1)):
            served.type(*keys)
            java = subprocess.run(["java", "-Dsun.security.smartcardio.library=" + libpcsclite(), "-cp",
                                   f"{jar}:{classes}", "ReadGdCardOnKeypad", str(served.reader)],
                                  capture_output=True, text=True, timeout=60)
            print("   ", java.stdout.strip().replace("\n", " | "))
            check(f"hbci4java verifyHardPIN, {label}", java.returncode, wanted)
            if wanted == 0:
                check("hbci4java bank code after the keypad login", "contact 1 bank code: 12030000" in java.stdout, True)
            else:
                check("hbci4java hears the cancel key", "abgebrochen" in java.stdout, True)
    finally:
        served.stop()


def gct_tool():
    """libchipcard's gct-tool on a GD card in the PIN-pad reader: it finds the reader's
    FEATURE_VERIFY_PIN_DIRECT and lets the PIN be typed on the keypad (no prompt on the terminal),
    once for each contact it opens."""
    print("==== libchipcard gct-tool on the PIN-pad reader")
    if not shutil.which("gct-tool"):
        print("  gct-tool is missing; left out")
        return
    served = Served("zka")
    try:
        served.type(*[pin] * 5)
        done = subprocess.run(["gct-tool", "showuser", "-t", "zkacard"], capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        print("\n".join("    " + l for l in done.stdout.splitlines()[:12]))
        check("gct-tool showuser with the PIN on the keypad", done.returncode, 0)
        check("gct-tool reads the contact", "User Id" in done.stdout, True)
    finally:
        served.stop()
    with open(served.log.name) as log:
        check("gct-tool took FEATURE_VERIFY_PIN_DIRECT", "keypad: VERIFY PIN DIRECT" in log.read(), True)


jar = "/usr/share/java/hbci4j-core.jar"


def libpcsclite():
    for path in ("/usr/lib/x86_64-linux-gnu/libpcsclite.so.1", "/usr/lib/aarch64-linux-gnu/libpcsclite.so.1"):
        if os.path.exists(path):
            return path
    return "libpcsclite.so.1"


if __name__ == "__main__":
    os.environ["ZEV_COMPAT_ROOT"] = os.path.join(work, "registry")
    os.makedirs(os.environ["ZEV_COMPAT_ROOT"])
    subprocess.run([zevsec, "register"], check=True, capture_output=True)
    subprocess.run([zevsec, "config", "set", "CardReaderClass2", "1"], check=True, capture_output=True)
    only = sys.argv[5:]
    for kind in ("orlanet", "gd", "zka"):
        if not only or kind in only:
            module_on_keypad(kind)
    if not only or "part10" in only:
        part10_clients()
    if not only or "gct" in only:
        gct_tool()
    if failures:
        print("\n".join(["FAILED:"] + failures))
        sys.exit(1)
    print("OK")
