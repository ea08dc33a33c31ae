#!/usr/bin/python3
"""SMTP sink for the mail tests: aiosmtpd on a loopback port, each session written to a folder.

events.log gets one line per event ("open T", "helo NAME", "mail ADDR", "rcpt ADDR", "data N",
"close T"; T in seconds since the epoch); message N is kept raw (N.eml, as received after the
"." line) and decoded by Python's own email package (N.txt: the subject, then the body, UTF-8).
Prints "ready PORT" once it listens.

--refuse STEP=CODE answers CODE at STEP (GREETING, HELO, MAIL, RCPT, DATA: after the message).
--multiline sends the greeting and the answer to MAIL FROM in several lines.
--hold-data S waits S seconds before answering the message.
--misbehave MODE is no SMTP server at all: "long-line" (a 100 KB greeting without a line end),
"long-reply" (a 100 KB multi-line greeting), "no-end-close" ("220 hello" without a line end, then
close), "no-end-hold" (the same, then keep the connection open).
"""
import argparse
import asyncio
import email
import email.policy
import os
import time

from aiosmtpd.smtp import SMTP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--multiline", action="store_true")
    ap.add_argument("--hold-data", type=float, default=0.0)
    ap.add_argument("--misbehave", default="")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    refuse = dict(r.split("=", 1) for r in args.refuse)
    log_path = os.path.join(args.outdir, "events.log")

    def log(line):
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    counter = {"n": 0}

    class Handler:
        async def handle_HELO(self, server, session, envelope, hostname):
            log("helo " + hostname)
            if "HELO" in refuse:
                return refuse["HELO"] + " not now"
            session.host_name = hostname
            return "250 sink.test"

        async def handle_MAIL(self, server, session, envelope, address, options):
            log("mail " + address)
            if "MAIL" in refuse:
                return refuse["MAIL"] + " sender refused"
            envelope.mail_from = address
            return "250-sender taken\r\n250 OK" if args.multiline else "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            log("rcpt " + address)
            if "RCPT" in refuse:
                return refuse["RCPT"] + " no such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            n = counter["n"]
            raw = envelope.original_content or b""
            with open(os.path.join(args.outdir, "%d.eml" % n), "wb") as f:
                f.write(raw)
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            body = msg.get_payload(decode=True) or b""
            text = str(msg["subject"] or "") + "\n" + body.decode(msg.get_content_charset() or "ascii")
            with open(os.path.join(args.outdir, "%d.txt" % n), "w", encoding="utf-8") as f:
                f.write(text.replace("\r\n", "\n"))
            log("data %d" % n)
            if args.hold_data:
                await asyncio.sleep(args.hold_data)
            if "DATA" in refuse:
                return refuse["DATA"] + " message refused"
            return "250 OK queued"

    class Sink(SMTP):
        def connection_made(self, transport):
            log("open %.3f" % time.time())
            super().connection_made(transport)

        def connection_lost(self, error):
            log("close %.3f" % time.time())
            super().connection_lost(error)

        async def push(self, status):
            text = status.decode() if isinstance(status, bytes) else status
            if not getattr(self, "_greeted", False) and text.startswith("220 "):
                self._greeted = True
                if "GREETING" in refuse:
                    text = refuse["GREETING"] + " no service"
                elif args.multiline:
                    await super().push("220-sink.test first greeting line")
                    await super().push("220-sink.test second greeting line")
            await super().push(text)

    async def misbehave(reader, writer):
        log("open %.3f" % time.time())
        mode = args.misbehave
        try:
            await misbehave_on(mode, reader, writer)
        except ConnectionError:
            pass  # the client refused what it got: the point of the exercise
        writer.close()
        log("close %.3f" % time.time())

    async def misbehave_on(mode, reader, writer):
        if mode == "long-line":
            writer.write(b"220 " + b"x" * 100 * 1024)
        elif mode == "long-reply":
            writer.write(b"220-" + b"y" * 60 + b"\r\n")
            writer.write((b"220-" + b"y" * 96 + b"\r\n") * 1024)
            writer.write(b"220 done\r\n")
        else:
            writer.write(b"220 hello")
        await writer.drain()
        if mode == "no-end-hold":
            await reader.read()  # until the client goes
        elif mode != "no-end-close":
            try:
                await asyncio.wait_for(reader.read(), 5)
            except asyncio.TimeoutError:
                pass

    async def serve():
        if args.misbehave:
            server = await asyncio.start_server(misbehave, "127.0.0.1", args.port)
        else:
            loop = asyncio.get_running_loop()
            server = await loop.create_server(
                lambda: Sink(Handler(), hostname="sink.test"), "127.0.0.1", args.port)
        print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
