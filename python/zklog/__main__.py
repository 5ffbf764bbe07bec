"""python -m zklog <log directory> [count]: the newest records, one a line."""
import sys

import zklog


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: python -m zklog <log directory> [count]", file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) == 3 else 20
    try:
        with zklog.Log(argv[1]) as log, log.search() as found:
            for n, r in enumerate(found):
                if n == count:
                    break
                when = r.time.strftime("%Y-%m-%d %H:%M:%S") if r.time else "0000-00-00 00:00:00"
                print(f"{when}  type {r.type:2}  {r.user:<12} {r.devicename:<20} {r.chnname:<12} "
                      f"info {r.info} detail {r.detail}")
    except zklog.ZKLogError as e:
        print(f"zklog: {e}", file=sys.stderr)
        return 1
    return 0


sys.exit(main(sys.argv))
