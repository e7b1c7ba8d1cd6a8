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

    def __init__(self, kind, timeout=2):
        self.kind = kind
        self.image = os.path.join(work, kind + ".json")
        self.trace = os.path.join(work, kind + ".trace")
        self.fifo = os.path.join(work, kind + ".keypad")
        subprocess.run([zevsim, "new", "--kind", kind, "--pin", pin, "--contact", contact, self.image],
                       check=True, capture_output=True)
        os.mkfifo(self.fifo, 0o600)
        self.log = open(os.path.join(work, kind + ".log"), "w")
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
        raise SystemExit(f"{self.kind}: no card in the PIN-pad reader")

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


if __name__ == "__main__":
    os.environ["ZEV_COMPAT_ROOT"] = os.path.join(work, "registry")
    os.makedirs(os.environ["ZEV_COMPAT_ROOT"])
    subprocess.run([zevsec, "register"], check=True, capture_output=True)
    subprocess.run([zevsec, "config", "set", "CardReaderClass2", "1"], check=True, capture_output=True)
    s = Served(sys.argv[5] if len(sys.argv) > 5 else "gd")
    s.type(pin)
    done = module(s, "info")
    print(done.returncode, done.stdout, done.stderr)
    print("\n".join(s.sent()))
    s.stop()
    print(open(os.path.join(work, s.kind + ".log")).read())
