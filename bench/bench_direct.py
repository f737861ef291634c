"""The direct relay (entry type "direct") of quillmere-headless on loopback,
against the same traffic straight from client to sink."""

from benchlib import GIB, Row

AIM = 0.70  # relay throughput against the straight transfer


def rows(ctx):
    sink, sink_port = ctx.start_sink()
    entry = {"name": "bench-direct", "type": "direct"}
    _, socks = ctx.start_headless([entry], running_index=0, expect_in_log="Proxy: bench-direct direct")
    _, copy_port = ctx.start_copy_relay(sink_port, 8192)

    size = "%g GiB" % (ctx.stream_bytes / GIB) if ctx.stream_bytes >= GIB else "%d MiB" % (ctx.stream_bytes >> 20)
    out = []
    for direction, what in (("up", "upload"), ("down", "download")):
        straight = ctx.stream(sink_port, direction)
        relayed = ctx.stream(sink_port, direction, socks=socks)
        out.append(Row("one %s %s, DirectRelay" % (size, what), "MiB/s", "straight", straight, "headless", relayed,
                       aim=AIM))
        if direction == "up":
            # What reads of 8192 bytes cost on this machine, whoever relays.
            copied = ctx.stream(copy_port, direction)
            out.append(Row("one %s %s, blocking 8 KiB copy loop" % (size, what), "MiB/s", "straight", straight,
                           "copy loop", copied, note="ceiling of a relay reading 8 KiB at a time"))

    straight = ctx.connrate(sink_port)
    relayed = ctx.connrate(sink_port, socks=socks)
    out.append(Row("short connections, %d clients (SOCKS5 + connect + 64 B echo + close)" % ctx.concurrency,
                   "conn/s", "straight", straight, "headless", relayed))
    return out
