"""The channel directory server on loopback (HTTP/1.1).

GET "/channelHostPort/" + channel answers "ok|" + the channel's root address (address ":"
control "," data "," NAT port) and a line end; an unknown channel answers "No physical channel
available". Every reply is a 200 with Content-Length, after which the server closes (the client
reads the body until the close). Any other path gets a 404.

Modes a test can set (for every lookup): "ok" (the default), "garbage" (a 200 whose body holds
neither answer), "oversize" (the right answer in a reply of `oversize` bytes in all, 4096 by
default), "silence" (the request is read and nothing is ever sent).

    with Directory({"chan": root}) as directory:     # a Root, or a root address text
        url_path = "/127.0.0.1:%d,chan" % directory.port
"""

import argparse
import asyncio
import collections

from testbed.service import LoopThread, bound_port, listen, stop_signals

PREFIX = "/channelHostPort/"
NO_CHANNEL = b"No physical channel available"
GARBAGE = b"<html><body>It works!</body></html>\n"
MODES = ("ok", "garbage", "oversize", "silence")
REQUEST_LIMIT = 16384

Request = collections.namedtuple("Request", "line headers channel")


def reply(body, status=b"200 OK"):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def padded_reply(body, total):
    """A 200 reply of `total` bytes in all (or its least size) whose body starts with `body`."""
    size = len(body)
    for _ in range(3):   # the header's length depends on the digits of Content-Length
        size = max(len(body), total - (len(reply(b"x" * size)) - size))
    return reply(body.ljust(size))


class Directory:
    """channels: name -> a Root (its `spec` is used) or a root address text."""

    def __init__(self, channels=None, address="127.0.0.1", port=0, mode="ok", oversize=4096):
        self.address = address
        self.port = port
        self.channels = dict(channels or {})
        self.oversize = oversize
        self._mode = self._checked(mode)
        self._lt = LoopThread("directory")
        self._server = None
        self._writers = set()
        self._requests = []

    @staticmethod
    def _checked(mode):
        if mode not in MODES:
            raise ValueError("unknown directory mode %r" % (mode,))
        return mode

    def start(self):
        self._lt.start()

        async def open_server():
            self._server = await listen(self.address, self.port, self._serve)
            self.port = bound_port(self._server)
        self._lt.run(open_server())
        return self

    def stop(self):
        async def close():
            self._server.close()
            for writer in list(self._writers):
                writer.close()
        if self._server is not None:
            self._lt.run(close())
            self._server = None
        self._lt.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_mode(self, mode):
        self._lt.call(setattr, self, "_mode", self._checked(mode))

    def set_channel(self, name, root_or_spec):
        self._lt.call(self.channels.__setitem__, name, root_or_spec)

    def requests(self):
        """Request(line, headers, channel or None) of every request read, oldest first."""
        return self._lt.call(lambda: list(self._requests))

    def wait(self, predicate, timeout=30):
        return self._lt.wait(predicate, timeout)

    def _answer(self, channel):
        if channel is None:
            return reply(b"Not Found\n", b"404 Not Found")
        if self._mode == "garbage":
            return reply(GARBAGE)
        target = self.channels.get(channel)
        if target is None:
            body = NO_CHANNEL + b"\n"
        else:
            body = b"ok|" + (target if isinstance(target, str) else target.spec).encode() + b"\n"
        return padded_reply(body, self.oversize) if self._mode == "oversize" else reply(body)

    async def _serve(self, reader, writer):
        self._writers.add(writer)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            head = None
        try:
            if head is None or len(head) > REQUEST_LIMIT:
                return
            line, *headers = head.decode("latin-1").split("\r\n")[:-2]
            words = line.split(" ")
            channel = None
            if len(words) >= 2 and words[0] == "GET" and words[1].startswith(PREFIX):
                channel = words[1][len(PREFIX):]
            self._requests.append(Request(line, headers, channel))
            self._lt.changed()
            if self._mode == "silence":
                await reader.read()   # until the client gives up
                return
            writer.write(self._answer(channel))
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            self._writers.discard(writer)
            writer.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m testbed.directory",
        description="The channel directory server on a loopback port. Prints the bound port.")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: a free port")
    parser.add_argument("--channel", action="append", default=[], metavar="NAME=SPEC",
                        help="a channel and its root address (address:control,data,nat)")
    parser.add_argument("--mode", choices=MODES, default="ok")
    args = parser.parse_args(argv)
    done = stop_signals()
    channels = {}
    for entry in args.channel:
        name, sep, spec = entry.partition("=")
        if not sep or not name:
            parser.error("--channel takes NAME=SPEC")
        channels[name] = spec
    directory = Directory(channels, args.address, args.port, args.mode).start()
    print("address=%s port=%d" % (directory.address, directory.port), flush=True)
    done.wait()
    directory.stop()


if __name__ == "__main__":
    main()
