#!/usr/bin/env python3
"""Draws the pass benchmark's time per item against N as an SVG, from pass_bench's output.

    build/bin/pass_bench | tee pass.txt
    bench/plot_pass.py < pass.txt > bench/pass_time_per_item.svg

The outbound one-site cases make the line (N on a log axis), the many-sites case is a point of
its own, and the floor of the same run is drawn as the time of one durable update.
"""
import math
import re
import sys

WIDTH, HEIGHT, MARGIN = 640, 360, 60


def parse(text):
    floor = None
    one_site, many_sites = [], []
    for line in text.splitlines():
        m = re.match(r"floor: .*?: +(\d+) updates/s", line)
        if m:
            floor = int(m.group(1))
        if line.startswith("outbound, "):
            # name, then: mode, items, items/s, cpu µs, syncs, off µs, peak RSS, "KiB", floor/s,
            # floor cpu µs, floor off µs, ratio, ratio to full ("-" on the full rows), report
            # floor/s, ratio to it; the plot is of the full rows
            tokens = line.split()
            if tokens[-15] != "full":
                continue
            name = " ".join(tokens[1:-15])
            point = (int(tokens[-14]), 1e6 / float(tokens[-13]))
            (one_site if name == "one site" else many_sites).append((name, point))
    if floor is None or not one_site:
        sys.exit("plot_pass: no floor or no outbound case in the input")
    return floor, [p for _, p in one_site], many_sites


def main():
    floor, line, others = parse(sys.stdin.read())
    floor_us = 1e6 / floor
    ns = [n for n, _ in line] + [p[0] for _, p in others]
    times = [t for _, t in line] + [p[1] for _, p in others] + [floor_us]
    x_lo, x_hi = math.log10(min(ns)) - 0.2, math.log10(max(ns)) + 0.2
    y_hi = max(times) * 1.25

    def x(n):
        return MARGIN + (math.log10(n) - x_lo) / (x_hi - x_lo) * (WIDTH - 2 * MARGIN)

    def y(t):
        return HEIGHT - MARGIN - t / y_hi * (HEIGHT - 2 * MARGIN)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<line x1="{MARGIN}" y1="{HEIGHT - MARGIN}" x2="{WIDTH - MARGIN}" '
           f'y2="{HEIGHT - MARGIN}" stroke="black"/>',
           f'<line x1="{MARGIN}" y1="{MARGIN}" x2="{MARGIN}" y2="{HEIGHT - MARGIN}" stroke="black"/>',
           f'<text x="{WIDTH / 2}" y="{HEIGHT - 15}" text-anchor="middle">items on the site (N)</text>',
           f'<text x="15" y="{HEIGHT / 2}" transform="rotate(-90 15 {HEIGHT / 2})" '
           'text-anchor="middle">µs per item</text>']
    for decade in range(math.ceil(x_lo), math.floor(x_hi) + 1):
        n = 10 ** decade
        out.append(f'<text x="{x(n)}" y="{HEIGHT - MARGIN + 16}" text-anchor="middle">{n:,}</text>')
    for tick in range(0, 5):
        t = y_hi * tick / 4
        out.append(f'<text x="{MARGIN - 6}" y="{y(t) + 4}" text-anchor="end">{t:.0f}</text>')
    out.append(f'<line x1="{MARGIN}" y1="{y(floor_us)}" x2="{WIDTH - MARGIN}" y2="{y(floor_us)}" '
               'stroke="gray" stroke-dasharray="4 4"/>')
    out.append(f'<text x="{WIDTH - MARGIN}" y="{y(floor_us) - 6}" text-anchor="end" fill="gray">'
               f'floor: one durable update, {floor_us:.0f} µs</text>')
    path = " ".join(f"{x(n):.1f},{y(t):.1f}" for n, t in line)
    out.append(f'<polyline points="{path}" fill="none" stroke="steelblue" stroke-width="2"/>')
    for n, t in line:
        out.append(f'<circle cx="{x(n):.1f}" cy="{y(t):.1f}" r="4" fill="steelblue"/>')
        out.append(f'<text x="{x(n):.1f}" y="{y(t) - 8:.1f}" text-anchor="middle">{t:.0f}</text>')
    for label, (n, t) in others:
        out.append(f'<rect x="{x(n) - 4:.1f}" y="{y(t) - 4:.1f}" width="8" height="8" fill="darkorange"/>')
        out.append(f'<text x="{x(n) + 8:.1f}" y="{y(t) + 16:.1f}" fill="darkorange">{label}: {t:.0f}</text>')
    out.append('<text x="{0}" y="{1}" fill="steelblue">one site</text>'.format(MARGIN + 10, MARGIN - 10))
    out.append("</svg>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
