"""Two WebSocket clients of the progress stream (driven by api_ws_test.cpp).

argv: port, then the seeded job ids newest first. Both clients must get one frame per
seeded job in that order, then the frame of a pause sent through the API; a ping from
the first client gets its pong and does not end its stream; a close is answered with
the same status. Prints OK on success."""
import asyncio
import json
import sys
import urllib.request

import websockets

KEYS = ["id", "status", "downloaded_bytes", "total_bytes", "speed_bps", "eta_secs", "chunks", "error",
        "filename", "save_path", "speed_limit_bps", "progress_pct", "link_expired"]


async def recv_json(ws):
    frame = await asyncio.wait_for(ws.recv(), timeout=10)
    assert isinstance(frame, str), "binary frame"
    return json.loads(frame)


async def main():
    port, ids = sys.argv[1], sys.argv[2:]
    uri = f"ws://127.0.0.1:{port}/api/ws"
    a = await websockets.connect(uri, origin="chrome-extension://wendrilltest", ping_interval=None, close_timeout=1)
    b = await websockets.connect(uri, ping_interval=None, close_timeout=1)
    for ws in (a, b):
        got = [await recv_json(ws) for _ in ids]
        assert [g["id"] for g in got] == ids, f"snapshot order {[g['id'] for g in got]}"
        for g in got:
            assert list(g.keys()) == KEYS, f"keys {list(g.keys())}"
    pong = await a.ping()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/downloads/{ids[1]}/pause", method="POST", data=b"")
    with urllib.request.urlopen(req, timeout=10) as answer:
        assert answer.status == 200
    for ws in (a, b):
        event = await recv_json(ws)
        assert event["id"] == ids[1] and event["status"] == "paused", event
    await asyncio.wait_for(pong, timeout=10)
    for ws in (a, b):
        await ws.close()
        assert ws.close_code == 1000, f"closed with {ws.close_code}"
    print("OK")


asyncio.run(main())
