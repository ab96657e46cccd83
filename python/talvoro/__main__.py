"""python3 -m talvoro TABLE [N]: a quick look at a table (its fields and
its first N records, 20 unless given)."""

import sys

from . import Error, open as _open


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print("usage: python3 -m talvoro TABLE [N]", file=sys.stderr)
        return 2
    try:
        n = int(argv[2]) if len(argv) > 2 else 20
        with _open(argv[1], readonly=True, errors="replace") as table:
            info = table.info
            print(f"{table.path}: {len(table)} records, {table.encoding} ({info['encoding_source']})")
            for f in table.fields:
                print(f"  {f.name:<11} {f.type} {f.width:>3} {f.decimals}")
            import pandas as pd

            frame = next(table.iter_batches(n), None)
            if frame is not None:
                with pd.option_context("display.width", 120, "display.max_columns", 20):
                    print(frame)
    except (Error, ValueError) as e:
        print(f"talvoro: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
