"""One row per figure, and the markdown table and JSON record they make."""

from dataclasses import asdict, dataclass

from vusk_tolvane_nimbat_async import tables


@dataclass
class Row:
    section: str
    name: str
    settings: str
    result: str
    ratio: float | None = None  # the figure the target is about: fraction of ideal, copies, ...
    ratio_label: str = ""
    target: str = ""
    met: bool | None = None  # None when the row has no target
    data: dict | None = None  # raw numbers for the JSON record


def rate_text(rate):
    return f"{1e6 / rate:,.1f} µs/req, {rate:,.0f} req/s"


def markdown(rows):
    cells = [["Section", "Measurement", "Settings", "Result", "Ratio", "Target", "Met"]]
    for row in rows:
        ratio = "" if row.ratio is None else f"{row.ratio:.3f} {row.ratio_label}".strip()
        met = {None: "", True: "yes", False: "**no**"}[row.met]
        cells.append([row.section, row.name, row.settings, row.result, ratio, row.target, met])
    return tables.render(cells, markdown=True)


def records(rows):
    return [asdict(row) for row in rows]
