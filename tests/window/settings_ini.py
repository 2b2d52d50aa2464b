"""The settings file as Python's configparser sees it, to cross-check our reader and writer.

dump FILE                              prints every section and key, case kept, in file order
write FILE [--crlf] (SECTION KEY VALUE)... writes the keys in the order given
"""
import configparser
import sys


def new_parser():
    parser = configparser.RawConfigParser()
    parser.optionxform = str  # keep the case of the keys
    return parser


def dump(path):
    parser = new_parser()
    with open(path, encoding="utf-8") as file:
        parser.read_file(file)
    for section in parser.sections():
        print(f"[{section}]")
        for key, value in parser.items(section):
            print(f"{key}={value}")


def write(path, args):
    crlf = args[:1] == ["--crlf"]
    args = args[1:] if crlf else args
    if len(args) % 3:
        sys.exit("write wants SECTION KEY VALUE triples")
    parser = new_parser()
    for section, key, value in zip(args[0::3], args[1::3], args[2::3]):
        if not parser.has_section(section):
            parser.add_section(section)
        parser.set(section, key, value)
    with open(path, "w", encoding="utf-8", newline="\r\n" if crlf else "\n") as file:
        parser.write(file)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("dump", "write"):
        sys.exit(__doc__)
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    main()
