#!/usr/bin/env python3
"""zevsec at its PIN prompt, at the simulated reader's keypad prompt and at its erase question, on
a pseudo-terminal, under a job-control leader as a shell would run it: a signal that ends or stops
it there leaves the terminal's echo on, a continued prompt is quiet again and shown again, a
declined erase is a line of its own, and the process allows no core dump.

Usage: zevsec_pin_prompt_test.py ZEVSEC ZEVSIM [unittest arguments]"""
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

ZEVSEC = ZEVSIM = None
TIMEOUT = 20


def job_leader(status_fd, control_fd, argv):
    """The session leader of the terminal (fd 0): runs argv as the foreground job, reports
    "stopped" / "exit N" / "signal N" on status_fd and continues a stopped job on "continue"."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        # A shell starts its jobs with the default actions; Python ignores SIGPIPE and SIGXFSZ.
        for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(number, signal.SIG_DFL)
        os.execv(argv[0], argv)
    os.setpgid(pid, pid)
    os.tcsetpgrp(0, pid)
    status_out = os.fdopen(status_fd, "w", buffering=1)
    control_in = os.fdopen(control_fd, "r")
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(0, os.getpgrp())
            status_out.write("stopped\n")
            control_in.readline()
            os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
            continue
        if os.WIFSIGNALED(status):
            status_out.write("signal %d\n" % os.WTERMSIG(status))
        else:
            status_out.write("exit %d\n" % os.WEXITSTATUS(status))
        return


class PinPromptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.TemporaryDirectory()
        cls.env = dict(os.environ, ZEV_COMPAT_ROOT=cls.root.name)
        subprocess.run([ZEVSEC, "register"], env=cls.env, check=True, capture_output=True)
        cls.image = os.path.join(cls.root.name, "card.json")
        subprocess.run([ZEVSIM, "new", "--kind", "gd", "--contact",
                        "blz=12030000,user=U1,customer=C1,address=hbci.example.de", cls.image],
                       env=cls.env, check=True, capture_output=True)
        subprocess.run([ZEVSEC, "config", "set", "CardReaderClass2", "1"], env=cls.env, check=True,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.root.cleanup()

    def setUp(self):
        self.start([ZEVSEC, "--card", self.image, "change-pin"])

    def start(self, argv):
        self.master, self.slave = os.openpty()
        status_read, status_write = os.pipe()
        control_read, self.control = os.pipe()
        self.leader = subprocess.Popen(
            [sys.executable, __file__, "--job-leader", str(status_write), str(control_read)] + argv,
            stdin=self.slave, stdout=self.slave, stderr=self.slave, env=self.env,
            pass_fds=(status_write, control_read))
        os.close(status_write)
        os.close(control_read)
        self.status = os.fdopen(status_read, "r")
        self.output = b""

    def tearDown(self):
        if self.leader.poll() is None:
            self.leader.kill()
        self.leader.wait()
        self.status.close()
        for fd in (self.master, self.slave, self.control):
            os.close(fd)

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_for_prompt(self, prompt, since=0):
        """Until prompt is shown (after the first since bytes of output) and the echo is off
        behind it."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if prompt in self.output[since:] and not self.echo():
                return
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.output += os.read(self.master, 4096)
        self.fail("no quiet prompt %r in %r" % (prompt, self.output))

    def job_status(self):
        ready, _, _ = select.select([self.status], [], [], TIMEOUT)
        self.assertTrue(ready, "the job neither ended nor stopped: %r" % self.output)
        return self.status.readline().strip()

    def zevsec_pid(self):
        with open("/proc/%d/task/%d/children" % (self.leader.pid, self.leader.pid)) as children:
            return int(children.read().split()[0])

    def test_a_signal_at_the_prompt_ends_zevsec_with_the_echo_on(self):
        cases = [("Ctrl-C", b"\x03", signal.SIGINT), ("Ctrl-\\", b"\x1c", signal.SIGQUIT),
                 ("SIGTERM", None, signal.SIGTERM), ("SIGHUP", None, signal.SIGHUP),
                 ("SIGUSR1", None, signal.SIGUSR1), ("SIGALRM", None, signal.SIGALRM),
                 ("SIGPIPE", None, signal.SIGPIPE), ("SIGXCPU", None, signal.SIGXCPU)]
        for name, keys, number in cases:
            with self.subTest(name):
                if name != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                self.wait_for_prompt(b"PIN: ")
                if keys:
                    os.write(self.master, keys)
                else:
                    os.kill(self.zevsec_pid(), number)
                self.assertEqual(self.job_status(), "signal %d" % number)
                self.assertTrue(self.echo())

    def test_a_stopped_prompt_gives_the_echo_back_and_takes_it_again(self):
        self.wait_for_prompt(b"PIN: ")
        os.write(self.master, b"\x1a")
        self.assertEqual(self.job_status(), "stopped")
        self.assertTrue(self.echo())
        stopped_at = len(self.output)
        os.write(self.control, b"continue\n")
        self.wait_for_prompt(b"PIN: ", since=stopped_at)
        os.write(self.master, b"123456\n")
        self.wait_for_prompt(b"New PIN: ")
        os.write(self.master, b"\x03")
        self.assertEqual(self.job_status(), "signal %d" % signal.SIGINT)
        self.assertTrue(self.echo())

    def test_a_signal_at_the_simulated_keypad_ends_zevsec_with_the_echo_on(self):
        for name, keys, number in [("Ctrl-C", b"\x03", signal.SIGINT), ("SIGTERM", None, signal.SIGTERM),
                                   ("SIGUSR1", None, signal.SIGUSR1)]:
            with self.subTest(name):
                self.tearDown()
                self.start([ZEVSEC, "--keypad", "--card", self.image, "info"])
                self.wait_for_prompt(b"[Tastatur des simulierten Lesers] PIN: ")
                if keys:
                    os.write(self.master, keys)
                else:
                    os.kill(self.zevsec_pid(), number)
                self.assertEqual(self.job_status(), "signal %d" % number)
                self.assertTrue(self.echo())

    def test_a_declined_erase_is_a_line_of_its_own(self):
        self.tearDown()
        self.start([ZEVSEC, "--card", self.image, "contact", "erase"])
        self.wait_for_prompt(b"PIN: ")
        os.write(self.master, b"123456\n")
        deadline = time.monotonic() + TIMEOUT
        while b"[y/N] " not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.output += os.read(self.master, 4096)
        os.write(self.master, b"n\n")
        self.assertEqual(self.job_status(), "exit 1")
        deadline = time.monotonic() + TIMEOUT
        while b"Nothing erased." not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.output += os.read(self.master, 4096)
        self.assertIn(b"Nothing erased.", self.output)
        self.assertNotIn(b"HRESULT", self.output)

    def test_no_core_dump_of_the_secrets(self):
        self.wait_for_prompt(b"PIN: ")
        with open("/proc/%d/limits" % self.zevsec_pid()) as limits:
            core = [line.split()[4:6] for line in limits if line.startswith("Max core file size")]
        self.assertEqual(core, [["0", "0"]])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--job-leader":
        job_leader(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
        sys.exit(0)
    ZEVSEC, ZEVSIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
