"""The training text: English from two Debian packages, cut into documents.

- fortunes: every fortune cookie of the "fortunes" package (files under /usr/share/games/fortunes,
  cookies separated by lines holding "%"), line breaks kept; the ASCII-art files are left out.
- bible-kjv-text: the King James Bible, dumped with the package's own reader ("bible"); one document
  per chapter, one verse per line, verse numbers and hard line wraps removed.

Documents come out in a fixed order (fortune files by name, then the books in order); every 50th one
is held out for validation, so the split never depends on the seed.
"""
import os
import re
import subprocess

FORTUNE_DIR = "/usr/share/games/fortunes"
SKIPPED_FORTUNES = {"art", "ascii-art", "translate-me"}
VALIDATION_EVERY = 50
# Terminal control codes (overstrike underlining) and mis-decoded bytes: such cookies are left out.
MISENCODED = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u00c2\u00c3]")


def fortune_documents(directory=FORTUNE_DIR):
    docs = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name in SKIPPED_FORTUNES or "." in name or not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for cookie in re.split(r"^%\n", text, flags=re.M):
            lines = [line.rstrip() for line in cookie.split("\n")]
            body = "\n".join(lines).strip("\n")
            if body.strip() and not MISENCODED.search(body):
                docs.append(body)
    return docs


def bible_documents():
    env = dict(os.environ, COLUMNS="80")
    text = subprocess.run(["bible", "gen1:1-rev22:21"], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, check=True).stdout
    chapters, verses, previous_blank = [], [], True
    for line in text.split("\n"):
        verse = re.match(r"^\s+\d+ (.*)$", line)
        if verse:
            verses.append(verse.group(1).strip())
        elif previous_blank and re.match(r"^[1-3]? ?[A-Z][A-Za-z ]* \d+$", line):
            if verses:   # a chapter heading ends the chapter before it
                chapters.append("\n".join(verses))
            verses = []
        elif line.strip() and verses:
            verses[-1] += " " + line.strip()   # a wrapped verse goes on
        previous_blank = not line.strip()
    if verses:
        chapters.append("\n".join(verses))
    return chapters


def documents():
    """(training documents, validation documents), each a list of texts."""
    docs = fortune_documents() + bible_documents()
    train = [d for i, d in enumerate(docs) if i % VALIDATION_EVERY != VALIDATION_EVERY - 1]
    valid = [d for i, d in enumerate(docs) if i % VALIDATION_EVERY == VALIDATION_EVERY - 1]
    return train, valid
