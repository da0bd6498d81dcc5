"""Tables of text cells, as aligned plain text or as markdown: the CLI's, the benchmark's and bench/'s."""

from __future__ import annotations

from collections.abc import Collection, Sequence


def render(
    rows: Sequence[Sequence[str]],
    right: Collection[int] = (),
    indent: str = "",
    markdown: bool = False,
) -> str:
    """``rows[0]`` is the header, followed by a rule. Plain text pads each column to its widest cell,
    left-aligned except the column numbers in ``right``, and strips trailing blanks; markdown does not pad.
    """
    if markdown:
        lines = ["| " + " | ".join(row) + " |" for row in rows]
        lines.insert(1, "|" + "---|" * len(rows[0]))
        return "\n".join(lines)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = [
        "  ".join(
            cell.rjust(w) if i in right else cell.ljust(w)
            for i, (cell, w) in enumerate(zip(row, widths, strict=True))
        ).rstrip()
        for row in rows
    ]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(indent + line for line in lines)
