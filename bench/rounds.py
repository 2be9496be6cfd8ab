"""Figures of several kinds compared on a shared, noisy machine: every kind
warmed up first, then measured once per round over several rounds, in an
order that turns from round to round, so that a cold start, the machine's
drift and other work fall on every kind alike. Each figure is the median of
its rounds with their spread (min..max); a difference between two kinds is
taken round by round, and reads as none when its rounds do not agree on its
sign: it is smaller than the spread."""

import statistics


def interleaved(kinds, rounds, measure, warm_up=None):
    """{kind: [one figure per round]}. warm_up(kind), when given, runs once
    for every kind before the first round and is not counted."""
    kinds = list(kinds)
    if warm_up:
        for kind in kinds:
            warm_up(kind)
    figures = {kind: [] for kind in kinds}
    for r in range(rounds):
        turn = r % len(kinds)
        for kind in kinds[turn:] + kinds[:turn]:
            figures[kind].append(measure(kind))
    return figures


class Spread:
    """The median of some figures, with their least and greatest."""

    def __init__(self, values):
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.low, self.high = min(self.values), max(self.values)

    def text(self, digits=1, unit=""):
        f = f"{{:.{digits}f}}"
        return f"{f.format(self.median)}{unit} ({f.format(self.low)}..{f.format(self.high)})"


def difference(a, b):
    """a − b round by round: their median and spread."""
    return Spread(x - y for x, y in zip(a, b))


def reads_as_none(diff):
    """Whether the rounds disagree on the difference's sign (or find none)."""
    return diff.low <= 0 <= diff.high


def difference_text(diff, digits=1, unit=" µs"):
    """"+ 12.3 µs (+8.1..+15.0)", or with its spread around zero, "≈ 0
    (-4.2..+6.3 µs: within the spread)"."""
    f = f"{{:+.{digits}f}}"
    spread = f"{f.format(diff.low)}..{f.format(diff.high)}"
    if reads_as_none(diff):
        return f"≈ 0 ({spread}{unit}: within the spread)"
    median = f.format(diff.median)
    return f"{median[0]} {median[1:]}{unit} ({spread})"
