// The protocol between the server and its PHP worker processes: length-prefixed frames over a
// stream socket, each frame a list of byte strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::php {

// A frame is a 4-byte little-endian payload length, then the payload: its fields, each a 4-byte
// little-endian length and that many bytes. Frames beyond this size are refused on both sides.
inline constexpr std::size_t MaxFrameBytes = std::size_t{256} << 20;

// Message kinds (the first field of every frame).
// worker → server: [pid]: engine started.
inline constexpr std::string_view MsgReady = "READY";
inline constexpr std::string_view MsgFail = "FAIL";    // worker → server: [reason]
inline constexpr std::string_view MsgRun = "RUN";      // server → worker: file, then name=value…
// server → worker: file, method, query, content type, body, cookie, URI, then NAME=value… of
// $_SERVER: a page that answers the request itself.
inline constexpr std::string_view MsgRunHttp = "RUNHTTP";
// worker → server: status, output, and the script's head (CGI header lines) after a RUNHTTP.
inline constexpr std::string_view MsgDone = "DONE";
// worker → server: the script printed more than the output limit; the worker then ends.
inline constexpr std::string_view MsgTooMuch = "TOOMUCH";
// server → template: make a worker that serves the socket end passed with this frame.
inline constexpr std::string_view MsgFork = "FORK";
// template → server: [pid] of the worker made (or FAIL [reason]).
inline constexpr std::string_view MsgForked = "FORKED";

// Called when sending: the frame bytes of `fields`.
std::string EncodeFrame(const std::vector<std::string>& fields);

enum class TDecode { Incomplete, Complete, Malformed };
// Called on received bytes: decodes the frame at the start of `buffer`. Complete: `fields` holds
// its fields and `consumed` its length. Incomplete: more bytes are needed. Malformed: the bytes
// are no frame (too large, or fields that overrun the payload or leave bytes over).
TDecode DecodeFrame(std::string_view buffer, std::vector<std::string>& fields,
                    std::size_t& consumed);

// Writes a whole frame to a blocking socket, the fields from where they are, and with it the
// descriptor `passFd` when it is not -1 (the receiver gets a copy). False when the peer is gone.
bool WriteFrame(int fd, const std::vector<std::string_view>& fields, int passFd = -1);

enum class TRead { Ok, Closed, Timeout, Malformed, Cancelled };
// Reads the next frame from `fd` into `fields`, waiting until `deadline` at most (for good when
// it is time_point::max()), or until `cancelFd` (when not -1) becomes readable; `buffer` keeps
// bytes between calls. With `passedFd`, a descriptor passed with the bytes is received too
// (close-on-exec): the first one goes to *passedFd while it is -1, any other is closed.
TRead ReadFrame(int fd, std::string& buffer, std::vector<std::string>& fields,
                std::chrono::steady_clock::time_point deadline, int cancelFd = -1,
                int* passedFd = nullptr);

}  // namespace tessera::php
