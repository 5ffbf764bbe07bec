# SPDX-License-Identifier: Apache-2.0
"""python -m zklog DIR [options]: the records of a log, as `zklog query` prints them.

The options are the tool's for query, with the same meaning: --since,
--until (the same time forms) and the record library's criteria with its
help, as zklog has them: --types, --exclude-types (numbers, ranges, names
and groups of the catalog), --mask, --user, --device, --group, --channel and
their --exclude- forms (whole, or ~part in any case), --grep, --info,
--detail (each may be given more than once: either), -n/--limit, --reverse,
--format table|csv|json, --fields, --labels and --catalog. CSV and JSON
Lines carry the same field names as the tool's; the module does not compute
the tool's cursors, so its JSON has no "cursor".

The older form `python -m zklog DIR COUNT` (the newest COUNT records) still works.
Exit status: 0 done, 1 a failure of the library, 2 a bad option.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import sys
import warnings
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import zklog
from zklog.when import end_of_span, parse_when, time_text

# The tool's exported fields, in its order; labels follow their code field.
FIELDS = ("time", "type", "event", "info", "user", "devicetype", "devicename", "groupname", "chntype", "chnname",
          "detail", "reserved0", "reserved1")
LABELLED = ("info", "detail", "devicetype", "chntype")
LABEL_FIELDS = tuple(f + "_label" for f in LABELLED)
TABLE = ("time", "type", "event", "user", "info", "detail", "devicetype", "devicename", "groupname", "chntype",
         "chnname")
INTS = ("type", "info", "devicetype", "chntype", "detail")


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m zklog", description="Print records, newest first, as zklog query does")
    p.add_argument("directory", help="Log directory")
    p.add_argument("count", nargs="?", type=int, help=argparse.SUPPRESS)  # the older DIR COUNT form
    # The criteria are the record library's, with the tool's help: a new one
    # is an option here without a line of its own.
    for c in zklog.filters.criteria():
        name = c["name"]
        if name in ("since", "until"):  # the reader's range: parsed here
            p.add_argument("--" + name, help=c["help"])
        else:
            option = "--grep" if name == "q" else "--" + name
            p.add_argument(option, dest=_keyword(option), action="append", default=None, help=c["help"])
    p.add_argument("-n", "--limit", type=_count, help="Print at most N records (the oldest N with --reverse)")
    p.add_argument("--reverse", action="store_true", help="Oldest first")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table", help="table, csv or json (JSON Lines)")
    p.add_argument("--fields", help="Fields to print, in this order, e.g. time,event,user,devicename")
    p.add_argument("--labels", action="store_true", help="Add the catalog's labels beside the codes")
    p.add_argument("--catalog", help="The event catalog; default: $ZKLOG_CATALOG, zklog-catalog.json beside the "
                                     "log, then the system-wide one")
    return p


def _keyword(option: str) -> str:
    """The search() keyword of a criterion's option: "--exclude-types" -> "exclude_types"."""
    return option[2:].replace("-", "_")


def _count(text: str) -> int:
    v = int(text)
    if v < 0:
        raise ValueError(text)
    return v


def _when(option: str, text: str) -> Tuple[int, str]:
    try:
        return parse_when(text)
    except ValueError as e:
        raise ValueError(f"{option}: \"{text}\" is no time: {e}") from None


def _fields(args: argparse.Namespace) -> List[str]:
    if args.fields:
        chosen = [f.strip() for f in args.fields.split(",") if f.strip()]
        known = FIELDS + LABEL_FIELDS
        for f in chosen:
            if f not in known:
                raise ValueError(f"--fields: \"{f}\" is no field (fields: {', '.join(known)})")
    else:
        chosen = list(TABLE if args.format == "table" else FIELDS)
    if not args.labels:
        return chosen
    out: List[str] = []
    for f in chosen:
        if f not in out:
            out.append(f)
        if f in LABELLED and f + "_label" not in chosen and f + "_label" not in out:
            out.append(f + "_label")
    return out


def _text(r: zklog.Record, f: str) -> str:
    if f == "time":
        return time_text(r.rawtime)
    if f in ("reserved0", "reserved1"):
        raw = getattr(r, f)
        return raw.hex().upper() if any(raw) else ""
    v = getattr(r, f)
    return "" if v is None else str(v)


def _json(r: zklog.Record, fields: Sequence[str]) -> str:
    out: Dict[str, Any] = {}
    for f in fields:
        if f in INTS:
            out[f] = getattr(r, f)
        elif f in ("reserved0", "reserved1"):
            if any(getattr(r, f)):
                out[f] = _text(r, f)
        else:
            out[f] = _text(r, f)
    return json.dumps(out, ensure_ascii=False, separators=(",", ":"))


def _table(records: List[zklog.Record], fields: Sequence[str], out: Any) -> None:
    rows = [[_text(r, f) for f in fields] for r in records]
    widths = [max([len(f)] + [len(row[i]) for row in rows[:1000]]) for i, f in enumerate(fields)]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
    out.write(line(fields) + "\n")
    out.write(line(["-" * w for w in widths]) + "\n")
    for row in rows:
        out.write(line(row) + "\n")
    out.write(f"({len(rows)} record{'' if len(rows) == 1 else 's'})\n")


def run(argv: Sequence[str], out: Any = None) -> int:
    """Runs `python -m zklog` with `argv` (without the program's name),
    printing to `out` (default stdout); the exit status."""
    out = sys.stdout if out is None else out
    try:
        args = _parser().parse_args(list(argv))
    except SystemExit as e:
        return int(e.code or 0)
    limit = args.limit if args.limit is not None else args.count
    try:
        since = _when("--since", args.since)[0] if args.since else None
        until = end_of_span(*_when("--until", args.until)) if args.until else None
        if since and until and since > until:
            raise ValueError("--since: later than until")
        fields = _fields(args)
    except ValueError as e:
        print(f"python -m zklog: {e}", file=sys.stderr)
        return 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", zklog.CatalogWarning)
        try:
            log = zklog.Log(args.directory, catalog=args.catalog)
        except zklog.ZKLogError as e:
            print(f"python -m zklog: {e}", file=sys.stderr)
            return 1
    for w in caught:
        print(f"python -m zklog: warning: {w.message}", file=sys.stderr)
    try:
        with log:
            try:
                criteria = {_keyword("--grep" if c["name"] == "q" else "--" + c["name"]): None
                            for c in zklog.filters.criteria() if c["name"] not in ("since", "until")}
                search = log.search(since=since, until=until, **{k: getattr(args, k) for k in criteria})
            except (ValueError, TypeError) as e:
                name, _, what = str(e).partition(":")
                print(f"python -m zklog: --{name.replace('_', '-')}:{what}", file=sys.stderr)
                return 2
            with search:
                records = _take(search, limit, args.reverse)
    except zklog.ZKLogError as e:
        print(f"python -m zklog: {e}", file=sys.stderr)
        return 1
    if args.count is not None and list(argv) == [args.directory, str(args.count)]:
        _lines(records, out)
    elif args.format == "table":
        _table(records, fields, out)
    elif args.format == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\r\n")
        w.writerow(fields)
        for r in records:
            w.writerow([_text(r, f) for f in fields])
        out.write(buf.getvalue())
    else:
        for r in records:
            out.write(_json(r, fields) + "\n")
    return 0


def _lines(records: Iterable[zklog.Record], out: Any) -> None:
    """The older form's output: one record a line."""
    for r in records:
        when = r.time.strftime("%Y-%m-%d %H:%M:%S") if r.time else "0000-00-00 00:00:00"
        out.write(f"{when}  type {r.type:2}  {r.user:<12} {r.devicename:<20} {r.chnname:<12} "
                  f"info {r.info} detail {r.detail}\n")


def _take(found: Iterable[zklog.Record], limit: Optional[int], reverse: bool) -> List[zklog.Record]:
    """The newest `limit` records, or with `reverse` all oldest first and the first `limit` of them."""
    if not reverse:
        records = []
        for r in found:
            if limit is not None and len(records) == limit:
                break
            records.append(r)
        return records
    records = list(found)[::-1]
    return records if limit is None else records[:limit]


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
