// The two media records that pass through the bridge: the item record the
// client hands the engine (command 3) and the media information record the
// engine's IMediaInfo object is encoded into (command 20, event 7).
#pragma once

#include "msgcenter/message_payload.h"
#include "vq/audio_engine.h"

constexpr uint32_t kMediaItemImageSize = 8748;

// Makes every field of item zero, the sign's two words included.
void ClearMediaItem(MediaItem& item);

// When the reader holds a whole item image at its cursor, assigns it to item
// field by field (the padding is left alone), moves past it and returns true.
// Otherwise changes nothing and returns false.
bool ReadMediaItem(MessageReader& reader, MediaItem& item);

// Appends the media information record of info, calling each getter once in
// record order. info must not be null. Throws std::bad_alloc when the writer
// cannot grow.
void WriteMediaInfo(MessageWriter& writer, IMediaInfo* info);
