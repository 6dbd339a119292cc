"""docs/API.md and the public header describe the same functions: every
export of one is in the other, with the same prototype and in the same group,
and the README's quick start uses only real functions."""

import os
import re
import unittest

import orvanel
from toolenv import SOURCE_DIR, header_declarations

API_DOC = os.path.join(SOURCE_DIR, "docs", "API.md")
HEADER = os.path.join(SOURCE_DIR, "include", "OrvanelAudioEngine.h")
THREAD_TAGS = ("[any-thread]", "[host-thread]", "[never-blocks]", "[audio-thread]")
README = os.path.join(SOURCE_DIR, "README.md")


def documented_functions(path=API_DOC):
    """{name: {"prototype": text, "group": section title}} from the
    "### `Name`" entries, each followed by a ```c block with its prototype."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    group = ""
    for match in re.finditer(r"^## ([^\n]+)$|^### `(\w+)`\s*\n+```c\n(.*?)```", text, flags=re.M | re.S):
        if match.group(1):
            group = match.group(1).strip()
            continue
        name, block = match.group(2), match.group(3)
        if name in found:
            raise AssertionError(f"{name} is documented twice")
        prototype = " ".join(block.split()).replace("( ", "(")
        found[name] = {"prototype": prototype, "group": group}
    return found


class ApiDocumentation(unittest.TestCase):
    def setUp(self):
        self.header = header_declarations()
        self.documented = documented_functions()

    def test_every_export_is_documented_and_every_entry_exported(self):
        self.assertGreaterEqual(len(self.header), 52)
        missing = sorted(set(self.header) - set(self.documented))
        extra = sorted(set(self.documented) - set(self.header))
        self.assertEqual(missing, [], "exports missing from docs/API.md")
        self.assertEqual(extra, [], "docs/API.md entries that the header does not declare")

    def test_prototypes_and_groups_match_the_header(self):
        for name, declaration in self.header.items():
            with self.subTest(name=name):
                entry = self.documented.get(name)
                if entry is None:
                    continue  # reported by the test above
                self.assertEqual(entry["prototype"], declaration["prototype"])
                self.assertEqual(entry["group"], declaration["group"])

    def test_every_function_carries_exactly_one_thread_tag_in_header_and_docs(self):
        with open(HEADER, encoding="utf-8") as f:
            header = f.read()
        # The tags are defined once, at the top of the header.
        top = header[: header.index("#ifndef")]
        for tag in THREAD_TAGS:
            self.assertIn(tag, top)
        # The comment right before each declaration holds exactly one.
        for match in re.finditer(r"/\*\*((?:[^*]|\*(?!/))*)\*/\s*ORVANEL_API[^;(]*?\b(\w+)\s*\(", header):
            comment, name = match.groups()
            with self.subTest(name=name):
                found = [tag for tag in THREAD_TAGS if tag in comment]
                self.assertEqual(len(found), 1, f"{name}: {found}")
                self.assertEqual(len(re.findall(r"\[[a-z-]+\]", comment)), 1)
        tagged = re.findall(r"/\*\*(?:[^*]|\*(?!/))*\*/\s*ORVANEL_API[^;(]*?\b(\w+)\s*\(", header)
        self.assertEqual(sorted(tagged), sorted(self.header), "every declaration has its own comment")
        # The docs give each function the header's tag.
        with open(API_DOC, encoding="utf-8") as f:
            doc = f.read()
        sections = re.split(r"^### `(\w+)`", doc, flags=re.M)
        tags = {
            sections[i]: [t for t in THREAD_TAGS if t in sections[i + 1].split("\n## ")[0]]
            for i in range(1, len(sections), 2)
        }
        for match in re.finditer(r"/\*\*((?:[^*]|\*(?!/))*)\*/\s*ORVANEL_API[^;(]*?\b(\w+)\s*\(", header):
            comment, name = match.groups()
            with self.subTest(doc=name):
                self.assertEqual(tags.get(name), [t for t in THREAD_TAGS if t in comment])

    def test_every_export_is_bound_in_python(self):
        self.assertEqual(sorted(orvanel.SIGNATURES), sorted(self.header))

    def test_readme_quick_start_calls_only_exported_functions(self):
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        blocks = re.findall(r"```c\n(.*?)```", readme, flags=re.S)
        self.assertTrue(blocks, "the README has a C quick start")
        called = set()
        for block in blocks:
            called |= set(re.findall(r"\b([A-Z]\w+)\s*\(", block))
        self.assertTrue(called)
        self.assertEqual(sorted(called - set(self.header)), [])

    def test_quick_starts_play_a_soundfont_by_its_preset(self):
        # The one-sample loader plays a SoundFont as a single sample of the
        # bank (on FluidR3_GM, note 69 sounds its strongest partial at 820 Hz):
        # every quick start and example loads SoundFonts by preset instead.
        one_sample = re.compile(r"\b(LoadInstrumentToTrack|loadInstrumentToTrack|load_instrument)\s*\(")
        soundfont = re.compile(r"\.sf[23]\b", re.I)
        documents = [README, API_DOC,
                     os.path.join(SOURCE_DIR, "bindings", "python", "README.md"),
                     os.path.join(SOURCE_DIR, "bindings", "node", "README.md")]
        documents += [os.path.join(SOURCE_DIR, "bindings", "python", "src", "orvanel", name)
                      for name in ("__init__.py", "engine.py")]
        for path in documents:
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    with self.subTest(path=os.path.relpath(path, SOURCE_DIR), line=number):
                        self.assertFalse(one_sample.search(line) and soundfont.search(line), line)
        examples = os.path.join(SOURCE_DIR, "examples")
        for folder, folders, names in os.walk(examples):
            folders[:] = [d for d in folders if d != "node_modules"]
            for name in names:
                if not name.endswith((".c", ".py", ".js")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                with self.subTest(example=os.path.relpath(path, SOURCE_DIR)):
                    # The examples' default instrument is a SoundFont.
                    self.assertIsNone(one_sample.search(text))


if __name__ == "__main__":
    unittest.main()
