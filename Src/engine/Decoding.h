// The one way a packet becomes frames, for the engine's audio and video paths and for
// everything that reads a file back: the packet (or the end of the stream) goes to the
// decoder, and every frame the decoder then has ready goes to the caller.
#pragma once

#include <cerrno>

#include "AVCodecHlpr.h"
#include "AVUtilHlpr.h"

// A decoder's error that says the data was bad, not only that it wants more or has ended.
inline bool DecodeFailed(int AError) { return AError < 0 && AError != AVERROR(EAGAIN) && AError != AVERROR_EOF; }

// A frame the decoder made from damaged data, or concealed errors in.
inline bool FrameDamaged(const AVFrame* AFrame) {
  return (AFrame->flags & AV_FRAME_FLAG_CORRUPT) || AFrame->decode_error_flags;
}

// Sends APacket to ADecoder (null: no more packets; the decoder then gives what it
// holds back) and hands each frame it has ready to AOnFrame(AFrame), unreferencing the
// frame after each call. ADamaged is set as soon as the packet or a frame shows damage,
// so it holds also when AOnFrame throws. Returns 0, or the decoder's error when it
// refused the packet or failed on a frame.
template <typename TOnFrame>
int DecodePacket(AVCodecContext* ADecoder, const AVPacket* APacket, AVFrame* AFrame, bool& ADamaged,
                 TOnFrame&& AOnFrame) {
  // Once drained, a decoder refuses the end marker again; that is no failure.
  if (const int Sent = av::avcodec_send_packet(ADecoder, APacket); Sent < 0 && APacket) {
    ADamaged |= DecodeFailed(Sent);
    return Sent;
  }
  for (;;) {
    const int Received = av::avcodec_receive_frame(ADecoder, AFrame);
    if (Received == AVERROR(EAGAIN) || Received == AVERROR_EOF) return 0;
    if (Received < 0) {
      ADamaged = true;
      return Received;
    }
    ADamaged |= FrameDamaged(AFrame);
    AOnFrame(AFrame);
    av::av_frame_unref(AFrame);
  }
}
