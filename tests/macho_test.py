#!/usr/bin/env python3
"""Tests of scripts/macho: the ad-hoc signature of x86_64 programs and the universal file."""

import hashlib
import importlib.machinery
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "scripts", "macho")
loader = importlib.machinery.SourceFileLoader("macho", TOOL)
spec = importlib.util.spec_from_loader("macho", loader)
macho = importlib.util.module_from_spec(spec)
loader.exec_module(macho)


def program(cputype, text=b"\x90" * 100, headerpad=256, linkedit=b"L" * 50, signed_by=None):
    """A small Mach-O executable: __TEXT (header, room, one section) and __LINKEDIT last."""
    page = macho.PAGE[cputype]
    seg = lambda name, nsects, vmsize, off, size: struct.pack(  # noqa: E731
        "<II16sQQQQiiII", macho.LC_SEGMENT_64, 72 + 80 * nsects, name, 0, vmsize, off, size, 5, 5, nsects, 0
    )
    sizeofcmds = 72 + 80 + 72
    text_off = 32 + sizeofcmds + headerpad
    text_size = text_off + len(text)
    le_off = macho.align(text_size, page)
    section = struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", 0, len(text), text_off, 4, 0, 0, 0, 0, 0, 0)
    cmds = (
        seg(b"__TEXT", 1, page, 0, text_size)
        + section
        + seg(b"__LINKEDIT", 0, page, le_off, len(linkedit))
    )
    subtype = {macho.CPU_ARM64: 0, macho.CPU_X86_64: 3}[cputype]  # the "all" subtypes
    header = struct.pack("<IiIIIIII", macho.MH_MAGIC_64, cputype, subtype, macho.MH_EXECUTE, 2, len(cmds), 0, 0)
    data = header + cmds
    data += b"\0" * (text_off - len(data)) + text
    data += b"\0" * (le_off - len(data)) + linkedit
    return data


def load_commands(data):
    return [(cmd, data[off : off + size]) for off, cmd, size in macho.parse(data)[4]]


class SignTest(unittest.TestCase):
    def test_signature_covers_every_page_and_the_header_names_it(self):
        for cputype, text in [(macho.CPU_X86_64, b"\xc3" * 10), (macho.CPU_X86_64, b"\x90" * 9000),
                              (macho.CPU_ARM64, b"\x1f\x20\x03\xd5" * 5000)]:
            with self.subTest(cputype=hex(cputype), text=len(text)):
                thin = program(cputype, text=text)
                signed = macho.sign(thin, "zelka-launcher")
                macho.verify(signed)
                # Everything before the signature is the program, with one more load command.
                _, _, ncmds, sizeofcmds, _ = macho.parse(signed)
                self.assertEqual((ncmds, sizeofcmds), (3, 72 + 80 + 72 + 16))
                sig = [c for cmd, c in load_commands(signed) if cmd == macho.LC_CODE_SIGNATURE]
                self.assertEqual(len(sig), 1)
                dataoff, datasize = struct.unpack_from("<II", sig[0], 8)
                self.assertEqual(dataoff % 16, 0)
                self.assertEqual(dataoff + datasize, len(signed))
                self.assertEqual(signed[32 + 72 + 80 + 72 + 16 : dataoff], thin[32 + 72 + 80 + 72 + 16 :].ljust(
                    dataoff - (32 + 72 + 80 + 72 + 16), b"\0"))
                # __LINKEDIT reaches the end of the file and covers whole pages in memory.
                segs, _ = macho.segments(signed, macho.parse(signed)[4])
                _, vmsize, fileoff, filesize = segs["__LINKEDIT"]
                self.assertEqual(fileoff + filesize, len(signed))
                self.assertEqual(vmsize % macho.PAGE[cputype], 0)
                self.assertGreaterEqual(vmsize, filesize)
                # The code directory: ad-hoc, SHA-256, the processor's page size, this identifier.
                cd = signed[dataoff + 20 :]
                fields = struct.unpack_from(">IIIIIIIII4B", cd)
                self.assertEqual(fields[0], macho.CSMAGIC_CODEDIRECTORY)
                self.assertTrue(fields[3] & macho.CS_ADHOC)
                self.assertEqual(fields[8], dataoff)
                self.assertEqual(1 << fields[12], macho.PAGE[cputype])
                self.assertEqual(cd[fields[5] : fields[5] + 15], b"zelka-launcher\0")
                self.assertEqual(cd[fields[4] : fields[4] + 32], hashlib.sha256(signed[: 1 << fields[12]]).digest())

    def test_a_signed_program_is_left_as_it_is(self):
        signed = macho.sign(program(macho.CPU_X86_64), "a")
        self.assertIs(macho.sign(signed, "b"), signed)

    def test_verify_finds_a_changed_byte_anywhere_before_the_signature(self):
        signed = macho.sign(program(macho.CPU_X86_64, text=b"\x90" * 9000), "a")
        sig_off = struct.unpack_from("<I", dict(load_commands(signed))[macho.LC_CODE_SIGNATURE], 8)[0]
        for where in [24, 400, 5000, sig_off - 1]:  # header flags, first page, a middle page, last byte
            with self.subTest(where=where):
                bad = bytearray(signed)
                bad[where] ^= 1
                with self.assertRaisesRegex(macho.Error, "page %d does not match" % (where // 4096)):
                    macho.verify(bytes(bad))

    def test_refusals(self):
        x86 = macho.CPU_X86_64
        cases = [
            ("not a Mach-O file", b"#!/bin/sh\n" * 10, "not a 64-bit"),
            ("no room after the load commands", program(x86, headerpad=8), "no room"),
            ("__LINKEDIT is not last", program(x86) + b"trailing", "does not end the file"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(macho.Error, message):
                    macho.sign(data, "a")
        with self.assertRaisesRegex(macho.Error, "not code-signed"):
            macho.verify(program(x86))


class FatTest(unittest.TestCase):
    def test_round_trip(self):
        arm = macho.sign(program(macho.CPU_ARM64, text=b"A" * 20000), "a")
        x86 = macho.sign(program(macho.CPU_X86_64, text=b"X" * 7000), "a")
        fat = macho.fat([arm, x86])
        magic, n = struct.unpack_from(">II", fat, 0)
        self.assertEqual((magic, n), (macho.FAT_MAGIC, 2))
        for i, (cputype, subtype, thin) in enumerate([(macho.CPU_ARM64, 0, arm), (macho.CPU_X86_64, 3, x86)]):
            c, sub, offset, size, align = struct.unpack_from(">IIIII", fat, 8 + 20 * i)
            self.assertEqual((c, sub, size, align), (cputype, subtype, len(thin), 14))
            self.assertEqual(offset % (1 << 14), 0)
            self.assertEqual(fat[offset : offset + size], thin)
        # The slices do not overlap, and the file ends with the last one.
        _, _, off0, size0, _ = struct.unpack_from(">IIIII", fat, 8)
        _, _, off1, size1, _ = struct.unpack_from(">IIIII", fat, 28)
        self.assertGreaterEqual(off1, off0 + size0)
        self.assertEqual(len(fat), off1 + size1)
        self.assertEqual(macho.slices(fat), {macho.CPU_ARM64: arm, macho.CPU_X86_64: x86})
        for thin in macho.slices(fat).values():
            macho.verify(thin)

    def test_two_slices_for_one_processor_are_refused(self):
        with self.assertRaisesRegex(macho.Error, "two slices for x86_64"):
            macho.fat([program(macho.CPU_X86_64), program(macho.CPU_X86_64, text=b"other")])

    def test_command_line_and_lipo_agree(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        paths = {}
        for name, cputype in [("arm", macho.CPU_ARM64), ("x86", macho.CPU_X86_64)]:
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "wb") as f:
                f.write(program(cputype))
            os.chmod(paths[name], 0o755)
        run = lambda *a: subprocess.run([sys.executable, TOOL, *a], capture_output=True, text=True)  # noqa: E731
        self.assertEqual(run("sign", paths["x86"]).returncode, 0)
        self.assertEqual(os.stat(paths["x86"]).st_mode & 0o777, 0o755)
        self.assertEqual(run("verify", paths["x86"]).returncode, 0)
        bad = run("verify", paths["arm"])
        self.assertEqual(bad.returncode, 1)
        self.assertIn("not code-signed", bad.stderr)
        fat = os.path.join(tmp, "fat")
        self.assertEqual(run("fat", fat, paths["arm"], paths["x86"]).returncode, 0)
        self.assertEqual(run("archs", fat).stdout.split(), ["arm64", "x86_64"])
        out = os.path.join(tmp, "out")
        self.assertEqual(run("thin", fat, "x86_64", out).returncode, 0)
        with open(out, "rb") as a, open(paths["x86"], "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Another implementation reads the universal file the same way, where there is one.
        lipo = shutil.which("lipo") or shutil.which("llvm-lipo") or shutil.which("llvm-lipo-14")
        if lipo:
            info = subprocess.run([lipo, "-archs", fat], capture_output=True, text=True)
            self.assertEqual(info.stdout.split(), ["arm64", "x86_64"], info.stderr)


if __name__ == "__main__":
    unittest.main()
