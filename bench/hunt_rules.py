"""Generate a Sigma rule set for the hunting benchmark.

    python bench/hunt_rules.py OUT_DIR [--count N] [--library]

Rules spread over the log sources captures answer, with the usual modifier
families (contains, startswith, endswith, all, re, cidr, windash, numeric
comparison) and filters, some on fields captures do not record, built from
the names the benchmark capture uses so that part of them match. --library
writes the variety of a public rule library instead: lists of values under
contains, endswith and startswith, |all, filters, several log sources, and
regular expressions in about 4 % of the rules.
"""
from __future__ import annotations

import argparse
import random
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from make_capture import DIRS, KEYS, NAMES  # noqa: E402

TEMPLATES = [
    ("process_creation", "    selection:\n        Image|endswith: '\\{name}'\n"
                         "        CommandLine|contains|all: ['--', '{word}']\n"
                         "    condition: selection"),
    ("process_creation", "    selection:\n        - Image|endswith: '\\{name}'\n"
                         "        - OriginalFileName: '{name}'\n"
                         "    filter:\n        ParentImage|startswith: '{dir}'\n"
                         "    condition: selection and not filter"),
    ("process_creation", "    selection:\n        CommandLine|windash|contains: ' -{word} '\n"
                         "    condition: selection"),
    ("file_event", "    selection:\n        TargetFilename|startswith: '{dir}'\n"
                   "        TargetFilename|endswith: '.{ext}'\n    condition: selection"),
    ("file_event", "    selection:\n        TargetFilename|re: '(?i)\\\\{stem}[0-9-]*\\.{ext}$'\n"
                   "    filter:\n        Image|endswith: '\\{name}'\n    condition: selection and not filter"),
    ("file_access", "    selection:\n        TargetFilename|contains: '\\{name}'\n"
                    "        Image|endswith:\n            - '\\{other}'\n            - '\\{name2}'\n"
                    "    condition: selection"),
    ("registry_set", "    selection:\n        TargetObject|contains: '{key}'\n"
                     "        Details: 'DWORD (0x0000000{bit})'\n    condition: selection"),
    ("registry_event", "    selection:\n        EventType: SetValue\n"
                       "        TargetObject|endswith: '\\{value}'\n    condition: selection"),
    ("image_load", "    selection:\n        ImageLoaded|endswith: '\\{name}'\n"
                   "        Image|contains: '{word}'\n    condition: selection"),
    ("network_connection", "    selection:\n        DestinationIp|cidr: '{net}'\n"
                           "        DestinationPort|gte: {port}\n    condition: selection"),
]

WORDS = ["instance", "run", "enc", "hidden", "exec", "nop", "1", "2", "sync", "update"]
NETS = ["93.184.0.0/16", "10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"]
VALUES = ["Enabled", "Start", "Debugger", "Shell"]


def rule_text(i: int, rng: random.Random) -> str:
    category, body = TEMPLATES[i % len(TEMPLATES)]
    name = rng.choice(NAMES)
    stem, _, ext = name.rpartition(".")
    fill = dict(name=name, name2=rng.choice(NAMES), other=rng.choice(NAMES).replace(".", "x."),
                dir=rng.choice(DIRS), ext=ext, stem=stem, word=rng.choice(WORDS),
                key=rng.choice(KEYS).split("\\", 1)[1], bit=rng.randrange(2),
                value=rng.choice(VALUES), net=rng.choice(NETS), port=rng.choice([80, 443, 1024]))
    return (f"title: generated rule {i}\nid: 00000000-0000-4000-8000-{i:012d}\nstatus: test\n"
            f"logsource:\n    category: {category}\n    product: windows\n"
            f"detection:\n{body.format(**fill)}\nlevel: {rng.choice(['low', 'medium', 'high'])}\n")


# A library's shapes: (log source, body); about 1 in 25 rules is a regular expression.
LIBRARY = [
    ("process_creation", "    selection_img:\n        - Image|endswith:\n{names}\n"
                         "        - OriginalFileName:\n{plain}\n"
                         "    selection_cli:\n        CommandLine|contains:\n{words}\n"
                         "    condition: all of selection_*"),
    ("process_creation", "    selection:\n        ParentImage|endswith: '\\{name}'\n"
                         "        Image|endswith:\n{names}\n"
                         "    filter:\n        CommandLine|contains: ' {word} '\n"
                         "    condition: selection and not filter"),
    ("process_creation", "    selection:\n        CommandLine|contains|all:\n{words}\n"
                         "    condition: selection"),
    ("file_event", "    selection:\n        TargetFilename|startswith:\n{dirs}\n"
                   "        TargetFilename|endswith:\n{exts}\n    condition: selection"),
    ("file_event", "    selection:\n        TargetFilename|contains: '\\{stem}'\n"
                   "    filter:\n        Image|endswith:\n{names}\n    condition: selection and not filter"),
    ("file_access", "    selection:\n        TargetFilename|endswith:\n{names}\n"
                    "        Image|contains: '{word}'\n    condition: selection"),
    ("registry_set", "    selection:\n        TargetObject|contains:\n{keys}\n"
                     "        Details|startswith: 'DWORD'\n    condition: selection"),
    ("registry_event", "    selection:\n        TargetObject|endswith:\n{values}\n"
                       "    condition: selection"),
    ("image_load", "    selection:\n        ImageLoaded|endswith:\n{names}\n"
                   "    filter:\n        Image|startswith:\n{dirs}\n    condition: selection and not filter"),
    ("network_connection", "    selection:\n        Image|endswith:\n{names}\n"
                           "        DestinationPort: {port}\n    condition: selection"),
]
REGEX = ("process_creation", "    selection:\n        CommandLine|re: '(?i)\\b{word_re}\\b.*--[a-z]+'\n"
                             "    condition: selection")


# What a library looks for: tools, words, places and keys that a day's capture
# mostly lacks. About 1 rule in 20 takes the benchmark capture's own names
# instead, so that part of the library fires, as on real evidence.
_TOOLS = ["certutil", "bitsadmin", "mshta", "regsvr32", "rundll32", "wmic", "psexec", "procdump",
          "vssadmin", "wevtutil", "schtasks", "netsh", "cscript", "wscript", "msbuild", "installutil",
          "mimikatz", "rubeus", "sharphound", "adfind", "nltest", "dsquery", "cmstp", "odbcconf"]
LIB_NAMES = [f"{t}{suffix}" for t in _TOOLS for suffix in (".exe", "64.exe", "_x86.exe", ".dll", ".ps1")]
LIB_WORDS = ["-urlcache", "/transfer", "sekurlsa", "-encodedcommand", "delete shadows", "/create /sc",
             "invoke-expression", "downloadstring", "-nop", "bypass", "lsass", "comsvcs",
             "shadowcopy", "/node:", "process call create", "add-mppreference", "-exclusionpath",
             "frombase64string", "iex(", "net user /add", "reg save", "ntds.dit", "/ticket:", "kerberoast"]
LIB_DIRS = ["C:\\PerfLogs\\", "C:\\Users\\Public\\", "C:\\Windows\\Tasks\\",
            "C:\\ProgramData\\Package Cache\\", "C:\\Windows\\Fonts\\", "C:\\$Recycle.Bin\\",
            "C:\\Windows\\debug\\", "C:\\Intel\\"]
LIB_KEYS = ["\\Image File Execution Options\\", "\\Winlogon\\Userinit", "\\AppInit_DLLs",
            "\\Control\\Lsa\\", "\\Services\\WinDefend\\", "\\Environment\\windir",
            "\\Explorer\\Shell Folders\\Startup", "\\CurrentVersion\\RunOnceEx"]
LIB_VALUES = ["DisableAntiSpyware", "Debugger", "UseLogonCredential", "EnableLUA", "LocalAccountTokenFilterPolicy"]


def _items(values):
    return "\n".join(f"            - '{v}'" for v in values)


def library_rule_text(i: int, rng: random.Random) -> str:
    category, body = REGEX if i % 25 == 24 else LIBRARY[i % len(LIBRARY)]
    own = rng.random() < 0.05
    names, words = (NAMES, WORDS) if own else (LIB_NAMES, LIB_WORDS)
    dirs = DIRS if own else LIB_DIRS
    keys = [k.split("\\", 1)[1] for k in KEYS] if own else LIB_KEYS
    values = VALUES if own else LIB_VALUES
    name = rng.choice(names)
    stem = name.rpartition(".")[0]
    word = rng.choice(words)
    fill = dict(name=name, stem=stem, word=word, word_re=re.escape(word).replace("'", "''"),
                port=rng.choice([80, 443, 8080]),
                names=_items("\\" + n for n in rng.sample(names, rng.randint(1, 4))),
                plain=_items(rng.sample(names, 2)),
                words=_items(rng.sample(words, rng.randint(2, 3))),
                dirs=_items(rng.sample(dirs, rng.randint(1, 3))),
                exts=_items("." + n.rpartition(".")[2] for n in rng.sample(names, 2)),
                keys=_items(rng.sample(keys, 2)),
                values=_items("\\" + v for v in rng.sample(values, 2)))
    tags = rng.choice(["attack.execution, attack.t1059", "attack.persistence, attack.t1547.001",
                       "attack.defense-evasion, attack.t1036", "attack.discovery"])
    return (f"title: library rule {i}\nid: 00000000-0000-4000-9000-{i:012d}\nstatus: test\n"
            f"logsource:\n    category: {category}\n    product: windows\n"
            f"detection:\n{body.format(**fill)}\nlevel: {rng.choice(['low', 'medium', 'high'])}\n"
            f"tags: [{tags}]\n")


def write_rules(folder: Path, count: int = 200, seed: int = 7, library: bool = False) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    make = library_rule_text if library else rule_text
    for i in range(count):
        (folder / f"rule_{i:04d}.yml").write_text(make(i, rng), encoding="utf-8")
    return folder


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--library", action="store_true",
                    help="the variety of a public rule library (the rules of H2)")
    args = ap.parse_args(argv)
    write_rules(args.out, args.count, library=args.library)
    return 0


if __name__ == "__main__":
    sys.exit(main())
