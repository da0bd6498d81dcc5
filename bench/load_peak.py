"""Peak resident memory while one session loads a model, in a process of its own.

    python bench/load_peak.py MODEL

Prints JSON: the file's size, and resident bytes before the load, at the peak and after it.
"""

import argparse
import json
import os


def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("model")
    args = parser.parse_args()
    from vusk_tolvane_nimbat_async import InferenceSession

    before = status_bytes("VmRSS")
    session = InferenceSession(args.model)
    figures = {
        "size": os.path.getsize(args.model),
        "rss_before": before,
        "rss_peak": status_bytes("VmHWM"),
        "rss_after": status_bytes("VmRSS"),
    }
    del session
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
