#!/usr/bin/python3
# Frame-level HTTP/2 cases against the running server: a client of hyperframe's frames and
# hpack's header blocks that can send any frame, in any order. Run by Http2E2ETest.cpp as
#   h2_cases.py CASE PORT [tls|plain]
# Exit status 0 when the server answered as the case expects; the reason otherwise.
import socket
import ssl
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PROTOCOL_ERROR, CANCEL, ENHANCE_YOUR_CALM, NO_ERROR = 0x1, 0x8, 0xB, 0x0
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Client:
    """One connection: frames out as built, frames in as they come, header blocks decoded in order."""

    def __init__(self, port, tls=True, settings=None, auto_window=True):
        sock = socket.create_connection(('127.0.0.1', port), timeout=10)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(['h2', 'http/1.1'])
            sock = ctx.wrap_socket(sock, server_hostname='localhost')
            check(sock.selected_alpn_protocol() == 'h2', 'ALPN chose %r' % sock.selected_alpn_protocol())
        self.sock = sock
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.pending = b''
        self.block = {}
        self.auto_window = auto_window
        self.goaway = None
        self.closed = False
        self.send(PREFACE + SettingsFrame(0, settings or {}).serialize())

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.closed = True  # what the server said before it closed is still read

    def frames(self, *frames):
        self.send(b''.join(f.serialize() for f in frames))

    def header_block(self, headers):
        return self.encoder.encode(headers)

    def request(self, sid, path, method='GET', extra=(), end_stream=True):
        headers = [(':method', method), (':scheme', 'https'), (':authority', 'localhost'), (':path', path)]
        headers += list(extra)
        block = self.header_block(headers)
        # (Frames of at most the default frame size: the rest in CONTINUATION frames.)
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        frames = [HeadersFrame(sid, pieces[0], flags=['END_STREAM'] if end_stream else [])]
        frames += [ContinuationFrame(sid, p) for p in pieces[1:]]
        frames[-1].flags.add('END_HEADERS')
        self.frames(*frames)

    def next(self, wait=10.0):
        """The next frame (header blocks decoded into .headers), or None once the server closed."""
        deadline = time.time() + wait
        while True:
            if len(self.pending) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.pending[:9]))
                if len(self.pending) >= 9 + length:
                    frame.parse_body(memoryview(self.pending[9:9 + length]))
                    self.pending = self.pending[9 + length:]
                    return self.arrived(frame)
            left = deadline - time.time()
            if left <= 0:
                raise Failed('no frame within %.0f s' % wait)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                data = b''
            except socket.timeout:
                continue
            if not data:
                self.closed = True
                return None
            self.pending += data

    def arrived(self, frame):
        if isinstance(frame, SettingsFrame) and 'ACK' not in frame.flags:
            self.frames(SettingsFrame(0, flags=['ACK']))
        if isinstance(frame, PingFrame) and 'ACK' not in frame.flags:
            self.frames(PingFrame(0, frame.opaque_data, flags=['ACK']))
        if isinstance(frame, GoAwayFrame):
            self.goaway = frame.error_code
        if isinstance(frame, (HeadersFrame, ContinuationFrame)):
            block = self.block.get(frame.stream_id, b'') + frame.data
            if 'END_HEADERS' in frame.flags:
                self.block.pop(frame.stream_id, None)
                frame.headers = dict(self.decoder.decode(block))
            else:
                self.block[frame.stream_id] = block
        if isinstance(frame, DataFrame) and self.auto_window and frame.flow_controlled_length > 0:
            self.frames(WindowUpdateFrame(0, frame.flow_controlled_length),
                        WindowUpdateFrame(frame.stream_id, frame.flow_controlled_length))
        return frame

    def replies(self, sids, wait=10.0):
        """Reads until every stream of `sids` ended; for each: headers, body, reset code, and the
        order in which they ended."""
        out = {sid: {'headers': None, 'body': b'', 'reset': None} for sid in sids}
        ended = []
        deadline = time.time() + wait
        while len(ended) < len(sids):
            frame = self.next(max(0.1, deadline - time.time()))
            if frame is None:
                raise Failed('connection closed; streams ended: %r; GOAWAY %r' % (ended, self.goaway))
            sid = frame.stream_id
            if sid not in out:
                continue
            if isinstance(frame, HeadersFrame) and hasattr(frame, 'headers') and out[sid]['headers'] is None:
                out[sid]['headers'] = frame.headers
            if isinstance(frame, DataFrame):
                out[sid]['body'] += frame.data
            if isinstance(frame, RstStreamFrame):
                out[sid]['reset'] = frame.error_code
                ended.append(sid)
            elif 'END_STREAM' in frame.flags:
                ended.append(sid)
        for sid in sids:
            out[sid]['order'] = ended.index(sid)
        return out

    def reply(self, sid, wait=10.0):
        return self.replies([sid], wait)[sid]

    def get(self, sid, path, **kw):
        self.request(sid, path, **kw)
        return self.reply(sid)

    def until_goaway(self, wait=10.0):
        """Reads until GOAWAY or the close; the GOAWAY's error code (None when none came)."""
        deadline = time.time() + wait
        while self.goaway is None:
            try:
                frame = self.next(max(0.1, deadline - time.time()))
            except Failed:
                return None
            if frame is None:
                break
        return self.goaway


def status(reply):
    check(reply['headers'] is not None, 'no HEADERS; reset %r' % reply['reset'])
    return reply['headers'].get(':status')


# ---- every kind of reply

def case_replies(port, tls):
    c = Client(port, tls)
    r = c.get(1, '/1k.html')
    check(status(r) == '200' and r['body'] == b'k' * 1024, 'file: %r' % r['headers'])
    check(r['headers'].get('content-length') == '1024', 'file length: %r' % r['headers'])
    check('connection' not in r['headers'], 'a connection header in HTTP/2')
    etag = r['headers']['etag']
    r = c.get(3, '/1k.html', extra=[('if-none-match', etag)])
    check(status(r) == '304' and r['body'] == b'', '304: %r' % r['headers'])
    r = c.get(5, '/1k.html', extra=[('range', 'bytes=10-19')])
    check(status(r) == '206' and r['body'] == b'k' * 10, '206: %r %r' % (r['headers'], r['body']))
    check(r['headers'].get('content-range') == 'bytes 10-19/1024', '206 range: %r' % r['headers'])
    r = c.get(7, '/1k.html', extra=[('range', 'bytes=5000-')])
    check(status(r) == '416', '416: %r' % r['headers'])
    r = c.get(9, '/page.thtml?who=h2')
    check(status(r) == '200' and b'Hello h2' in r['body'], 'page: %r %r' % (r['headers'], r['body']))
    c.request(11, '/page.thtml', method='POST', extra=[('content-type', 'application/x-www-form-urlencoded')],
              end_stream=False)
    c.frames(DataFrame(11, b'who=posted', flags=['END_STREAM']))
    r = c.reply(11)
    check(status(r) == '200' and b'Hello posted' in r['body'], 'POST: %r' % r['body'])
    r = c.get(13, '/1k.html', method='HEAD')
    check(status(r) == '200' and r['body'] == b'' and r['headers'].get('content-length') == '1024',
          'HEAD: %r' % r['headers'])
    r = c.get(15, '/missing.html')
    check(status(r) == '404' and b'Not Found' in r['body'], '404: %r' % r['headers'])
    missing = len(r['body'])
    r = c.get(17, '/cgi-bin/stream.cgi')
    check(status(r) == '200' and r['body'] == b'x' * 300000, 'CGI: %r %d' % (r['headers'], len(r['body'])))
    check('content-length' not in r['headers'], 'streamed CGI with a length: %r' % r['headers'])
    r = c.get(19, '/cgi-bin/length.cgi')
    check(status(r) == '200' and r['body'] == b'hello', 'CGI with a length: %r' % r['body'])
    r = c.get(21, '/p.php?n=6')
    check(status(r) == '200' and b'php says 42' in r['body'], 'PHP: %r %r' % (r['headers'], r['body']))
    r = c.get(23, '/big.bin')
    check(status(r) == '200' and len(r['body']) == 1 << 20, 'big file: %d' % len(r['body']))
    r = c.get(25, '/missing.html', method='HEAD')
    check(status(r) == '404' and r['body'] == b'' and r['headers'].get('content-length') == str(missing),
          'HEAD of a 404: %r' % r['headers'])


def case_upload(port, tls):
    # Expect: 100-continue is answered before the body; a length past the body limit is refused
    # at once with 413, without its body.
    c = Client(port, tls)
    c.request(1, '/page.thtml', method='POST', extra=[('expect', '100-continue'), ('content-length', '6')],
              end_stream=False)
    while True:
        f = c.next()
        check(f is not None, 'closed before 100')
        if isinstance(f, HeadersFrame) and f.stream_id == 1:
            check(f.headers.get(':status') == '100', 'not 100 first: %r' % f.headers)
            break
    c.frames(DataFrame(1, b'who=up', flags=['END_STREAM']))
    r = c.reply(1)
    check(status(r) == '200' and b'Hello up' in r['body'], 'after 100: %r' % r)
    c.request(3, '/page.thtml', method='POST', extra=[('content-length', str(64 << 20))], end_stream=False)
    r = c.reply(3)
    check(status(r) == '413', 'a body past the limit: %r' % r['headers'])
    check(status(c.get(5, '/1k.html')) == '200', 'after the 413')


def case_session(port, tls):
    # With sessions managed every request runs in the pool: the first one starts a session,
    # whose cookie (sent back as two cookie fields, as HTTP/2 clients may) names it after.
    c = Client(port, tls)
    r = c.get(1, '/page.thtml?who=s')
    cookie = r['headers'].get('set-cookie', '')
    check(status(r) == '200' and cookie.startswith('IDHTTPSESSIONID='), 'first reply: %r' % r['headers'])
    r = c.get(3, '/page.thtml?who=s', extra=[('cookie', 'other=1'), ('cookie', cookie.split(';')[0])])
    check(status(r) == '200' and 'set-cookie' not in r['headers'], 'the session was not found: %r' % r['headers'])
    r = c.get(5, '/1k.html')
    check(status(r) == '200' and r['body'] == b'k' * 1024, 'a file through the pool: %r' % r['headers'])


# ---- flow control

def case_tiny_window(port, tls):
    # The server may send a stream no more than its window: 100 bytes at a time here.
    c = Client(port, tls, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 100}, auto_window=False)
    c.request(1, '/100k.bin')
    body, window, frames = b'', 100, 0
    while True:
        f = c.next()
        check(f is not None, 'closed after %d bytes' % len(body))
        if isinstance(f, DataFrame) and f.stream_id == 1:
            frames += 1
            check(len(f.data) <= window, 'DATA of %d bytes into a window of %d' % (len(f.data), window))
            window -= len(f.data)
            body += f.data
            if 'END_STREAM' in f.flags:
                break
            if window == 0:
                c.frames(WindowUpdateFrame(0, 100), WindowUpdateFrame(1, 100))
                window = 100
        if isinstance(f, RstStreamFrame):
            raise Failed('reset %d' % f.error_code)
    check(body == bytes(i % 251 for i in range(100000)), 'body of %d bytes' % len(body))
    check(frames >= 1000, 'only %d frames' % frames)


def case_one_slow_stream(port, tls):
    # Stream 1's window stays shut and stream 3 waits for a slow program: the 20 others go by.
    c = Client(port, tls, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, auto_window=False)
    c.request(1, '/big.bin')
    c.request(3, '/cgi-bin/slow.cgi')
    quick = list(range(5, 45, 2))
    for sid in quick:
        c.request(sid, '/1k.html')
    c.frames(WindowUpdateFrame(0, 1 << 20), *[WindowUpdateFrame(sid, 65535) for sid in quick + [3]])
    r = c.replies(quick + [3], wait=15)
    for sid in quick:
        check(status(r[sid]) == '200' and len(r[sid]['body']) == 1024, 'stream %d: %r' % (sid, r[sid]))
        check(r[sid]['order'] < r[3]['order'], 'stream %d waited for the slow one' % sid)
    check(r[3]['body'] == b'slow done\n', 'slow stream: %r' % r[3]['body'])


def case_unread_window(port, tls):
    # A stream whose window never opens is reset once the reply deadline passes; the
    # connection goes on.
    c = Client(port, tls, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, auto_window=False)
    c.request(1, '/big.bin')
    r = c.reply(1, wait=10)
    check(r['reset'] == CANCEL, 'stream 1 not reset: %r' % r)
    c.frames(SettingsFrame(0, {SettingsFrame.INITIAL_WINDOW_SIZE: 65535}))
    c.auto_window = True
    check(status(c.get(3, '/1k.html')) == '200', 'connection gone after the reset')


def case_stream_limit(port, tls):
    # 100 streams stay open (their bodies never come); a 101st, once the client has acknowledged
    # the limit, breaks the protocol: GOAWAY PROTOCOL_ERROR.
    c = Client(port, tls)
    c.next()  # the server's SETTINGS, acknowledged
    for i in range(100):
        c.request(1 + 2 * i, '/page.thtml', method='POST', end_stream=False)
    c.frames(PingFrame(0, b'12345678'))
    while True:  # the PING's answer: the 100 streams are taken
        f = c.next()
        check(f is not None, 'closed before the 101st stream')
        if isinstance(f, PingFrame) and 'ACK' in f.flags:
            break
    c.request(201, '/1k.html')
    check(c.until_goaway() == PROTOCOL_ERROR, 'GOAWAY %r for the 101st stream' % c.goaway)
    served(port, tls)


def case_slow_request(port, tls):
    # A body that does not come within the client time (and its allowance for 10 bytes).
    c = Client(port, tls)
    c.request(1, '/page.thtml', method='POST', extra=[('content-length', '10')], end_stream=False)
    r = c.reply(1, wait=10)
    check(r['reset'] == CANCEL, 'slow request not reset: %r' % r)


# ---- attacks: GOAWAY with the right code, and the server still serves others

def served(port, tls):
    c = Client(port, tls)
    check(status(c.get(1, '/1k.html')) == '200', 'the server does not serve a new connection')


def expect_calm(c, port, tls):
    code = c.until_goaway()
    check(code == ENHANCE_YOUR_CALM, 'GOAWAY %r, not ENHANCE_YOUR_CALM' % code)
    served(port, tls)


def case_rapid_reset(port, tls):
    c = Client(port, tls)
    frames = []
    for i in range(400):
        sid = 1 + 2 * i
        f = HeadersFrame(sid, c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'),
                                              (':path', '/1k.html')]), flags=['END_HEADERS', 'END_STREAM'])
        frames += [f, RstStreamFrame(sid, CANCEL)]
    c.frames(*frames)
    expect_calm(c, port, tls)


def case_continuation_count(port, tls):
    c = Client(port, tls)
    block = c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'), (':path', '/1k.html'),
                            ('x-filler', 'f' * 400)])
    pieces = [block[i:i + 4] for i in range(0, len(block), 4)]
    frames = [HeadersFrame(1, pieces[0], flags=['END_STREAM'])]
    frames += [ContinuationFrame(1, p) for p in pieces[1:]]
    c.frames(*frames)
    expect_calm(c, port, tls)


def case_continuation_bytes(port, tls):
    c = Client(port, tls)
    block = c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'), (':path', '/1k.html')] +
                           [('x-filler-%d' % i, 'f' * 8000) for i in range(8)])
    pieces = [block[i:i + 16000] for i in range(0, len(block), 16000)]
    frames = [HeadersFrame(1, pieces[0], flags=['END_STREAM'])] + [ContinuationFrame(1, p) for p in pieces[1:3]]
    c.frames(*frames)
    expect_calm(c, port, tls)


def case_fault_while_writing(port, tls):
    # The client is sent away while replies are still going out to it: the last GOAWAY follows
    # the bytes of the write under way, it neither replaces nor cuts into them.
    most = (1 << 31) - 1
    c = Client(port, tls, settings={SettingsFrame.INITIAL_WINDOW_SIZE: most}, auto_window=False)
    c.frames(WindowUpdateFrame(0, most - 65535))
    for sid in range(1, 33, 2):
        c.request(sid, '/big.bin')  # 16 MiB, more than the sockets hold while the client reads none
    time.sleep(1)
    block = c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'), (':path', '/1k.html')] +
                           [('x-filler-%d' % i, 'f' * 8000) for i in range(8)])
    pieces = [block[i:i + 16000] for i in range(0, len(block), 16000)]
    c.frames(HeadersFrame(33, pieces[0], flags=['END_STREAM']), *[ContinuationFrame(33, p) for p in pieces[1:3]])
    data = 0
    while True:
        frame = c.next(wait=20)
        if frame is None:
            break
        if isinstance(frame, DataFrame):
            check(frame.data.count(b'b') == len(frame.data), 'DATA of stream %d cut into' % frame.stream_id)
            data += len(frame.data)
    check(c.pending == b'', '%d bytes of a frame left at the close' % len(c.pending))
    check(c.goaway == ENHANCE_YOUR_CALM, 'GOAWAY %r after %d bytes of DATA' % (c.goaway, data))


def case_hpack_bomb(port, tls):
    c = Client(port, tls)
    # One big entry in the table with a first request that is itself within the limits, then
    # referred to a thousand times in one small block.
    big = ('x-bomb', 'b' * 3500)
    first = c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'), (':path', '/1k.html'), big])
    bomb = c.header_block([(':method', 'GET'), (':scheme', 'https'), (':authority', 'x'), (':path', '/1k.html')] +
                          [big] * 1000)
    check(len(bomb) < 2000, 'the bomb is %d bytes' % len(bomb))
    c.frames(HeadersFrame(1, first, flags=['END_HEADERS', 'END_STREAM']))
    check(status(c.reply(1)) == '200', 'the first request')
    c.frames(HeadersFrame(3, bomb, flags=['END_HEADERS', 'END_STREAM']))
    expect_calm(c, port, tls)


def case_header_too_large(port, tls):
    # Past the header limit but no bomb: 431 on the stream, the connection stays.
    c = Client(port, tls)
    r = c.get(1, '/1k.html', extra=[('x-big-%d' % i, 'v' * 3000) for i in range(7)])
    check(status(r) == '431', '431: %r' % r['headers'])
    check(status(c.get(3, '/1k.html')) == '200', 'after the 431')


def flood(port, tls, make):
    c = Client(port, tls)
    c.frames(*[make(i) for i in range(3000)])
    expect_calm(c, port, tls)


def case_settings_flood(port, tls):
    flood(port, tls, lambda i: SettingsFrame(0, {}))


def case_ping_flood(port, tls):
    flood(port, tls, lambda i: PingFrame(0, i.to_bytes(8, 'big')))


def case_priority_flood(port, tls):
    flood(port, tls, lambda i: PriorityFrame(1 + 2 * (i % 50), depends_on=0, stream_weight=15))


def case_window_update_flood(port, tls):
    flood(port, tls, lambda i: WindowUpdateFrame(0, 1))


def case_empty_data_flood(port, tls):
    c = Client(port, tls)
    c.request(1, '/page.thtml', method='POST', end_stream=False)
    c.frames(*[DataFrame(1, b'') for _ in range(3000)])
    expect_calm(c, port, tls)


# ---- malformed requests: the stream refused with PROTOCOL_ERROR, the connection goes on

def case_malformed(port, tls):
    c = Client(port, tls)
    base = [(':method', 'GET'), (':scheme', 'https'), (':authority', 'x')]
    cases = [
        ('missing :path', base),
        ('uppercase name', base + [(':path', '/1k.html'), ('X-Upper', '1')]),
        ('connection-specific header', base + [(':path', '/1k.html'), ('connection', 'keep-alive')]),
        ('pseudo-header after a regular one', [(':method', 'GET'), ('x-a', '1'), (':path', '/1k.html'),
                                               (':scheme', 'https')]),
        ('unknown pseudo-header', base + [(':path', '/1k.html'), (':bogus', '1')]),
    ]
    sid = 1
    for what, headers in cases:
        c.frames(HeadersFrame(sid, c.header_block(headers), flags=['END_HEADERS', 'END_STREAM']))
        r = c.reply(sid)
        check(r['reset'] == PROTOCOL_ERROR, '%s: %r' % (what, r))
        sid += 2
    # Trailers that carry a pseudo-header.
    c.request(sid, '/page.thtml', method='POST', end_stream=False)
    c.frames(DataFrame(sid, b'who=t'),
             HeadersFrame(sid, c.header_block([(':path', '/x')]), flags=['END_HEADERS', 'END_STREAM']))
    r = c.reply(sid)
    check(r['reset'] == PROTOCOL_ERROR, 'pseudo-header in trailers: %r' % r)
    sid += 2
    # Ordinary trailers are taken (and not kept).
    c.request(sid, '/page.thtml', method='POST', end_stream=False)
    c.frames(DataFrame(sid, b'who=trailed'),
             HeadersFrame(sid, c.header_block([('x-trailer', '1')]), flags=['END_HEADERS', 'END_STREAM']))
    r = c.reply(sid)
    check(status(r) == '200' and b'Hello trailed' in r['body'], 'trailers: %r' % r)
    check(status(c.get(sid + 2, '/1k.html')) == '200', 'connection gone after the refusals')
    check(c.goaway is None, 'GOAWAY %r' % c.goaway)


def case_other_method(port, tls):
    # Answered as over HTTP/1.1: a file takes no PUT, OPTIONS lists what it takes, an unknown
    # method is not implemented; the connection goes on.
    c = Client(port, tls)
    r = c.get(1, '/1k.html', method='PUT')
    check(status(r) == '405', 'PUT of a file: %r' % r)
    r = c.get(3, '/1k.html', method='OPTIONS')
    check(status(r) == '204' and r['headers'].get('allow', '').startswith('GET'), 'OPTIONS: %r' % r)
    check(status(c.get(5, '/1k.html', method='BREW')) == '501', 'an unknown method')
    check(status(c.get(7, '/1k.html')) == '200', 'after the other methods')


# ---- life of the connection

def case_idle(port, tls):
    c = Client(port, tls)
    check(status(c.get(1, '/1k.html')) == '200', 'first request')
    check(c.until_goaway(wait=8) == NO_ERROR, 'idle connection not ended with GOAWAY NO_ERROR')


def case_stop(port, tls):
    # Started here, stopped by the test: GOAWAY NO_ERROR comes, the running stream is let go.
    c = Client(port, tls)
    c.request(1, '/cgi-bin/slow.cgi')
    print('ready', flush=True)
    check(c.until_goaway(wait=8) == NO_ERROR, 'no GOAWAY NO_ERROR at the stop: %r' % c.goaway)


def main():
    name, port = sys.argv[1], int(sys.argv[2])
    tls = len(sys.argv) < 4 or sys.argv[3] != 'plain'
    try:
        globals()['case_' + name](port, tls)
    except Failed as e:
        print('FAILED %s: %s' % (name, e))
        return 1
    print('ok', name)
    return 0


if __name__ == '__main__':
    sys.exit(main())
