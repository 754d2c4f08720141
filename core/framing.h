// Replies on the line into readings, and readings into the bytes a recording
// (or a measurement file) holds: the engine's own framing, for a front end
// that has bytes from elsewhere.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/reading.h"

// Every complete reply in bytes[0, count), in order, as a reading with its
// temperatures decoded (replies without any field give none); take may
// complete it (its alarms) before passing it on. Returns how many leading bytes are used up;
// the rest is the start of a reply still arriving and is to be kept. Text
// hidden behind a zero byte can never complete a reply, so it is given up up
// to and including that byte.
std::size_t FrameReplies(const unsigned char* bytes, std::size_t count,
                         const std::function<void(Reading&)>& take);

// The first complete reply in bytes[0, count), framed as above: true when
// there is one, *end (when given) then one past its end mark, and take
// called with its reading when the reply has any field. False while no reply
// is complete.
bool FrameFirstReply(const unsigned char* bytes, std::size_t count, std::size_t* end,
                     const std::function<void(Reading&)>& take);

// The cells of a reading as the recording and a measurement file hold them:
// each followed by ";".
void AppendRecordBytes(const Reading& reading, std::string& out);
