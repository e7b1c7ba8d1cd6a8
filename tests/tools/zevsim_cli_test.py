#!/usr/bin/env python3
"""zevsim as a user runs it: usage errors, new images, texts as the card stores them, unblock and
waiting for a held image. Usage: zevsim_cli_test.py ZEVSIM"""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

ZEVSIM = None


def run(*args, stdin=subprocess.DEVNULL, cwd=None):
    return subprocess.run([ZEVSIM, *args], stdin=stdin, capture_output=True, text=True, cwd=cwd, timeout=60)


def all_pins(node):
    found = list(node.get("pins", []))
    for child in node.get("children", []):
        found += all_pins(child)
    return found


def pins(image):
    with open(image) as f:
        return all_pins(json.load(f)["files"])


class Held:
    """Holds an image's lock as another program would, naming itself in the lock file."""

    def __init__(self, image, holder="testholder (process 1)"):
        self.fd = os.open(image + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        os.ftruncate(self.fd, 0)
        os.write(self.fd, (holder + "\n").encode())

    def release(self):
        os.close(self.fd)


class ZevsimCliTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="zevsim-cli-")
        self.image = os.path.join(self.folder.name, "card.json")

    def tearDown(self):
        self.folder.cleanup()

    def new(self, *args):
        result = run("new", *args, self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_usage_errors_exit_2_and_start_alike(self):
        for name, args in [
            ("no command", []),
            ("unknown command", ["bogus"]),
            ("no kind", ["new", "a.json"]),
            ("unknown kind", ["new", "--kind", "xx", "a.json"]),
            ("PIN the kind refuses", ["new", "--kind", "gd", "--pin", "1", "a.json"]),
            ("text a GD card cannot store", ["new", "--kind", "gd", "--contact", "user=\u20acuro", "a.json"]),
            ("not UTF-8", ["new", "--kind", "zka", "--contact", "user=M\udcfcller", "a.json"]),
            ("wait out of range", ["new", "--kind", "gd", "--wait", "4000", "a.json"]),
            ("wait not a number", ["unblock", "--wait", "soon", "a.json"]),
        ]:
            with self.subTest(name):
                result = subprocess.run([ZEVSIM, *args], capture_output=True, cwd=self.folder.name, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith(b"zevsim: "), result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.folder.name, "a.json")))
        version = run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^zevsim \d+\.\d+")

    def test_new_replaces_nothing_unless_forced_and_never_a_held_image(self):
        victim = os.path.join(self.folder.name, "victim")
        with open(victim, "w") as f:
            f.write("another file")
        os.symlink(victim, self.image)
        refused = run("new", "--kind", "gd", self.image)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("--force", refused.stderr)
        self.new("--kind", "gd", "--force")
        with open(victim) as f:
            self.assertEqual(f.read(), "another file", "the link's target is untouched")
        self.assertFalse(os.path.islink(self.image))

        with open(self.image) as f:
            before = f.read()
        holder = Held(self.image)
        try:
            held = run("new", "--kind", "zka", "--force", "--wait", "0", self.image)
        finally:
            holder.release()
        self.assertEqual(held.returncode, 1)
        self.assertIn("testholder (process 1)", held.stderr)
        with open(self.image) as f:
            self.assertEqual(f.read(), before)

    def test_contact_texts_are_stored_in_the_kinds_character_set(self):
        for kind, text, stored in [("gd", "M\u00fcller", "4DFC6C6C6572"), ("orlanet", "M\u00fcller", "4DFC6C6C6572"),
                                   ("zka", "\u20acuro", "8075726F")]:
            with self.subTest(kind):
                self.new("--kind", kind, "--force", "--contact", "user=" + text)
                with open(self.image) as f:
                    content = f.read()
                self.assertIn(stored, content)
                self.assertNotIn(text.encode().hex().upper(), content, "not the UTF-8 bytes")

    def test_unblock_gives_the_pin_its_tries_back_and_takes_a_new_one_from_standard_input(self):
        self.new("--kind", "gd", "--pin", "4711")
        with open(self.image) as f:
            image = json.load(f)
        for pin in all_pins(image["files"]):
            pin["triesLeft"] = 0
        with open(self.image, "w") as f:
            json.dump(image, f)

        unblocked = run("unblock", self.image)
        self.assertEqual(unblocked.returncode, 0, unblocked.stderr)
        self.assertIn("PIN", unblocked.stdout)
        self.assertEqual([p["triesLeft"] for p in pins(self.image)], [3, 3])

        renewed = subprocess.run([ZEVSIM, "unblock", "--new-pin", self.image], input="98765\n",
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(renewed.returncode, 0, renewed.stderr)
        self.assertNotIn("98765", renewed.stdout + renewed.stderr)
        self.assertEqual(pins(self.image)[0]["value"], "3938373635202020")

        short = subprocess.run([ZEVSIM, "unblock", "--new-pin", self.image], input="12\n",
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(short.returncode, 2, short.stderr)
        self.assertEqual(pins(self.image)[0]["value"], "3938373635202020", "a refused PIN changes nothing")

    def test_a_second_run_waits_for_a_held_image(self):
        self.new("--kind", "orlanet")
        holder = Held(self.image)
        timer = threading.Timer(0.5, holder.release)
        timer.start()
        try:
            waited = run("unblock", "--wait", "20", self.image)
        finally:
            timer.join()
        self.assertEqual(waited.returncode, 0, waited.stderr)

        missing = os.path.join(self.folder.name, "missing.json")
        self.assertEqual(run("unblock", missing).returncode, 1)
        self.assertFalse(os.path.exists(missing + ".lock"), "no lock for an image that does not exist")


if __name__ == "__main__":
    ZEVSIM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
