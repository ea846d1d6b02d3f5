#!/usr/bin/env python3
"""The PC/SC driver in a real pcscd, with Debian's clients: pyscard, opensc-tool, pcsc_scan.

pcscd runs in the foreground with the driver's reader.conf, in a private mount namespace
(unshare -m) where a tmpfs lies over its socket folder /run/pcscd, so that the machine's pcscd
and its clients are untouched. Needs root; skipped (exit 77) otherwise. Every pcscd started is
stopped by its pid.

  pcscd_test.py --conf READER_CONF [--preload LIBASAN]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
SOCKET_DIR = "/run/pcscd"
READER = "OLVantra card reader"
BUILT_IN_ATR = bytes.fromhex("3B78130000 4F4C5643415244 31")
T0_T1_ATR = "3B 80 80 01 01"  # TD1 T=0, TD2 T=1
SELECT = [0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x4F, 0x4C, 0x56, 0x43, 0x41, 0x52, 0x44, 0x00]
FCI = [0x6F, 0x0A, 0x84, 0x08, 0xF0, 0x4F, 0x4C, 0x56, 0x43, 0x41, 0x52, 0x44]

options = None


class Pcscd:
    """pcscd in the foreground with the driver's reader.conf, its output in a log file."""

    def __init__(self, env_extra):
        self.folder = tempfile.mkdtemp(prefix="olvantra-pcscd-")
        self.log_path = os.path.join(self.folder, "pcscd.log")
        env = dict(os.environ)
        # A card of our own: no device table, trace or card settings from the caller, and a
        # runtime folder of our own for anything the device manager starts.
        for name in ("OLVANTRA_DEVICES", "OLVANTRA_TRACE", "OLVANTRA_VCARD_ATR"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = self.folder
        env.update(env_extra)
        if options.preload:
            # The driver is built with AddressSanitizer: its runtime comes first in pcscd.
            env["LD_PRELOAD"] = options.preload
            env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["pcscd", "--foreground", "--info", "-c", options.conf],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self, deadline_s=20):
        """Until pcscd lists the reader with its card state settled."""
        from smartcard.System import readers
        from smartcard.pcsc.PCSCContext import PCSCContext
        # pyscard keeps one context per process: the last pcscd's is gone.
        PCSCContext.instance = None
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if self.process.poll() is not None:
                break
            try:
                if any(str(r).startswith(READER) for r in readers()):
                    return
            except Exception:
                pass
            time.sleep(0.05)
        raise AssertionError("pcscd did not list the reader:\n" + self.output())

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM by pid, SIGKILL if it does not go; returns its log."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        text = self.output()
        shutil.rmtree(self.folder, ignore_errors=True)
        return text


class PcscdCase(unittest.TestCase):
    env = {}

    @classmethod
    def setUpClass(cls):
        cls.pcscd = Pcscd(cls.env)
        try:
            cls.pcscd.wait_ready()
        except BaseException:
            print(cls.pcscd.stop(), file=sys.stderr)
            raise

    @classmethod
    def tearDownClass(cls):
        log = cls.pcscd.stop()
        # A sanitizer report of the driver inside pcscd.
        if "ERROR: AddressSanitizer" in log or "runtime error:" in log or \
                "ERROR: LeakSanitizer" in log:
            print(log, file=sys.stderr)
            raise AssertionError("sanitizer report from pcscd (log above)")

    def reader(self):
        from smartcard.System import readers
        found = [r for r in readers() if str(r).startswith(READER)]
        self.assertEqual(len(found), 1, [str(r) for r in readers()])
        return found[0]

    def connect(self, protocol):
        connection = self.reader().createConnection()
        connection.connect(protocol)
        self.addCleanup(connection.disconnect)
        return connection


class BuiltInCard(PcscdCase):
    """The virtual card's built-in answer-to-reset: T=0 only."""

    def test_t0_answer_to_reset_and_status_words(self):
        from smartcard.CardConnection import CardConnection
        c = self.connect(CardConnection.T0_protocol)
        self.assertEqual(bytes(c.getATR()), BUILT_IN_ATR)
        self.assertEqual(c.getProtocol(), CardConnection.T0_protocol)
        cases = [
            ([0x00, 0xB0, 0x00, 0x00, 0x04], [], 0x69, 0x86),  # no application selected
            (SELECT, FCI, 0x90, 0x00),
            ([0x00, 0xB0, 0x00, 0x00, 0x07], list(b"Virtual"), 0x90, 0x00),
            ([0x00, 0xB0, 0x00, 0x1E, 0x04], list(b"es"), 0x62, 0x82),
            ([0x00, 0xB0, 0x00, 0x40, 0x01], [], 0x6B, 0x00),
            ([0x00, 0x84, 0x00, 0x01, 0x08], [], 0x6A, 0x86),
            ([0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00], [], 0x6A, 0x82),
        ]
        for apdu, data, sw1, sw2 in cases:
            self.assertEqual(c.transmit(apdu), (data, sw1, sw2), bytes(apdu).hex())
        data, sw1, sw2 = c.transmit([0x00, 0x84, 0x00, 0x00, 0x08])
        self.assertEqual((len(data), sw1, sw2), (8, 0x90, 0x00))

    def test_t1_refused_for_a_t0_card(self):
        from smartcard.CardConnection import CardConnection
        from smartcard.Exceptions import CardConnectionException
        connection = self.reader().createConnection()
        with self.assertRaises(CardConnectionException):
            connection.connect(CardConnection.T1_protocol)

    def test_opensc_tool_lists_the_reader_and_reads_the_atr(self):
        listing = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertRegex(listing.stdout, r"0\s+Yes\s+.*" + READER)
        atr = subprocess.run(["opensc-tool", "-r", "0", "-a"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(atr.returncode, 0, atr.stderr)
        self.assertIn(":".join("%02x" % b for b in BUILT_IN_ATR), atr.stdout)


class T1Card(PcscdCase):
    """An answer-to-reset offering T=0 and T=1 through the virtual card's setting."""
    env = {"OLVANTRA_VCARD_ATR": T0_T1_ATR}

    def test_t1_and_t0_connections(self):
        from smartcard.CardConnection import CardConnection
        for protocol in (CardConnection.T1_protocol, CardConnection.T0_protocol):
            c = self.connect(protocol)
            self.assertEqual(bytes(c.getATR()), bytes.fromhex(T0_T1_ATR))
            self.assertEqual(c.getProtocol(), protocol)
            self.assertEqual(c.transmit(SELECT), (FCI, 0x90, 0x00))
            self.assertEqual(c.transmit([0x00, 0xB0, 0x00, 0x08, 0x04]), (list(b"card"), 0x90, 0x00))
            c.disconnect()


def inner(argv):
    """Inside the private mount namespace: a socket folder of our own, then the cases."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", SOCKET_DIR], check=True)
    program = unittest.main(argv=[sys.argv[0]] + argv, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--conf", required=True)
    parser.add_argument("--preload", default="")
    parser.add_argument("--inner", action="store_true")
    options, rest = parser.parse_known_args()
    options.conf = os.path.abspath(options.conf)  # pcscd changes its folder
    if options.inner:
        return inner(rest)
    if os.geteuid() != 0:
        print("SKIP: the pcscd tests need root (a private mount namespace for pcscd's socket "
              "folder)")
        return SKIP
    # scripts/setup.sh --tests installs them: a missing one fails.
    for tool in ("pcscd", "unshare", "opensc-tool", "pcsc_scan"):
        if shutil.which(tool) is None:
            print("pcscd tests: %s is not installed (scripts/setup.sh --tests)" % tool)
            return 1
    # The mount point must exist; pcscd's package makes it at run time, so it may not yet.
    os.makedirs(SOCKET_DIR, mode=0o755, exist_ok=True)
    command = ["unshare", "--mount", "--propagation", "private", sys.executable,
               os.path.abspath(__file__), "--inner", "--conf", options.conf]
    if options.preload:
        command += ["--preload", options.preload]
    return subprocess.run(command + rest).returncode


if __name__ == "__main__":
    sys.exit(main())
