"""Checks the page packing tool on a small page of its own."""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import embed_page  # noqa: E402

BROTLI = os.environ.get("TALOMA_BROTLI", "brotli")
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embed_page.py")


def decompress(stream):
    return subprocess.run([BROTLI, "-d", "-c"], input=stream, stdout=subprocess.PIPE,
                          check=True).stdout


def parse_table(text):
    """Reads the entries and hashes back out of the generated C++."""
    arrays = {}
    for m in re.finditer(r"constexpr std::uint8_t kStored(\d+)\[\] = \{\n(.*?)\n\};", text, re.S):
        body = m.group(2).replace("\n", "").replace(" ", "").rstrip(",")
        arrays[int(m.group(1))] = bytes(int(b) for b in body.split(",")) if body else b""
    entries = []
    for m in re.finditer(
            r'\{"([^"]+)", \{kStored(\d+), sizeof kStored\d+\}, (\d+)u, "([0-9a-f]{64})", "([^"]+)"\}',
            text):
        entries.append({"key": m.group(1), "stored": arrays[int(m.group(2))],
                        "size": int(m.group(3)), "sha256": m.group(4), "type": m.group(5)})
    hashes = re.findall(r"\"('sha256-[A-Za-z0-9+/=]{44}')\"", text)
    return entries, hashes


class EmbedPageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dist = os.path.join(self.tmp.name, "dist")
        os.makedirs(os.path.join(self.dist, "assets"))

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, data):
        path = os.path.join(self.dist, rel)
        with open(path, "wb") as f:
            f.write(data)

    def run_tool(self):
        out = os.path.join(self.tmp.name, "table.cpp")
        result = subprocess.run([sys.executable, TOOL, "--dist", self.dist, "--out", out,
                                 "--brotli", BROTLI], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        return result, out

    def test_packs_every_file_with_its_hash_type_and_stream(self):
        script = b"export default 'data:image/svg+xml;base64,AAAA';\n" * 20
        tiny = b"export default new URL('./de-AbCd_123.svg', import.meta.url).href;"
        webp = os.urandom(3000)
        font = os.urandom(70000)
        self.write("index.html", b"<!doctype html><title>Taloma</title>")
        self.write("assets/index-Ab12Cd34.js", script)
        self.write("assets/de-A_b-1234.js", tiny)
        self.write("assets/fr-XyZ98765.webp", webp)
        self.write("assets/fa-solid-900-Qq11Ww22.woff2", font)
        self.write("assets/index-Zz99Yy88.css", b"a{color:red}" * 50)

        result, out = self.run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            entries, hashes = parse_table(f.read())

        self.assertEqual([e["key"] for e in entries], sorted(e["key"] for e in entries))
        by_key = {e["key"]: e for e in entries}
        self.assertEqual(len(by_key), 6)
        originals = {
            "/index.html": (b"<!doctype html><title>Taloma</title>", "text/html"),
            "/assets/index-Ab12Cd34.js": (script, "text/javascript"),
            "/assets/de-A_b-1234.js": (tiny, "text/javascript"),
            "/assets/fr-XyZ98765.webp": (webp, "image/webp"),
            "/assets/fa-solid-900-Qq11Ww22.woff2": (font, "font/woff2"),
            "/assets/index-Zz99Yy88.css": (b"a{color:red}" * 50, "text/css"),
        }
        for key, (data, ctype) in originals.items():
            entry = by_key[key]
            self.assertEqual(decompress(entry["stored"]), data, key)
            self.assertEqual(entry["size"], len(data))
            self.assertEqual(entry["sha256"], hashlib.sha256(data).hexdigest())
            self.assertEqual(entry["type"], ctype)

        # Already compressed formats keep their bytes: one uncompressed meta-block and the
        # stream's few framing bytes.
        self.assertEqual(len(by_key["/assets/fr-XyZ98765.webp"]["stored"]), len(webp) + 4)
        self.assertEqual(len(by_key["/assets/fa-solid-900-Qq11Ww22.woff2"]["stored"]),
                         len(font) + 5)
        self.assertLess(len(by_key["/assets/index-Ab12Cd34.js"]["stored"]), len(script))

        expected = sorted("'sha256-" + base64.b64encode(hashlib.sha256(d).digest()).decode() + "'"
                          for d in (script, tiny))
        self.assertEqual(sorted(hashes), expected)

    def test_refuses_a_build_without_index_html(self):
        self.write("assets/index-Ab12Cd34.js", b"1")
        result, _ = self.run_tool()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no index.html", result.stderr)

    def test_refuses_files_outside_assets(self):
        self.write("index.html", b"<html>")
        self.write("favicon.ico", b"\0")
        result, _ = self.run_tool()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("/favicon.ico", result.stderr)

    def test_stored_stream_splits_at_the_meta_block_limit(self):
        data = bytes(range(256)) * ((embed_page.MAX_METABLOCK // 256) + 3)
        stream = embed_page.stored_stream(data)
        self.assertEqual(decompress(stream), data)
        self.assertEqual(decompress(embed_page.stored_stream(b"")), b"")


if __name__ == "__main__":
    unittest.main()
