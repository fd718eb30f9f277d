// Codec threads without a count from the user: a share of the processors for video
// codecs that can use them, one for everything else.
#include <gtest/gtest.h>

#include "AVCodecHlpr.h"
#include "CodecThreads.h"
#include "FFmpeg.h"
#include "TestSupport.h"

namespace {

TEST(CodecThreads, VideoCodecsThatCanUseThreadsShareTheProcessors) {
  LoadSystemLibraries();
  const AVCodec* H264 = av::avcodec_find_decoder(AV_CODEC_ID_H264);       // frame and slice threads
  const AVCodec* Mpeg4 = av::avcodec_find_encoder(AV_CODEC_ID_MPEG4);     // slice threads
  const AVCodec* Flac = av::avcodec_find_decoder(AV_CODEC_ID_FLAC);       // audio, frame threads
  const AVCodec* Lame = av::avcodec_find_encoder_by_name("libmp3lame");  // audio, none
  const AVCodec* Png = av::avcodec_find_encoder(AV_CODEC_ID_PNG);         // video, frame threads
  const AVCodec* Rawvideo = av::avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO);  // video, none
  ASSERT_TRUE(H264 && Mpeg4 && Flac && Lame && Png && Rawvideo);
  const struct {
    const char* Name;
    const AVCodec* Codec;
    int Runs, Processors, Max, Threads;
  } Cases[] = {
      {"H.264 decoder alone on 8", H264, 1, 8, 64, 8},
      {"H.264 decoder, 2 runs on 8", H264, 2, 8, 64, 4},
      {"H.264 decoder, 3 runs on 8", H264, 3, 8, 64, 2},
      {"H.264 decoder, more runs than processors", H264, 16, 8, 64, 1},
      {"H.264 decoder, runs not said", H264, 0, 2, 64, 2},
      {"H.264 decoder on 128, capped", H264, 1, 128, 64, 64},
      {"MPEG-4 encoder, 1 run on 2", Mpeg4, 1, 2, 64, 2},
      {"PNG encoder on 4", Png, 1, 4, 64, 4},
      {"raw video has no threads", Rawvideo, 1, 8, 64, 1},
      {"FLAC decoder is audio", Flac, 1, 8, 64, 1},
      {"LAME is audio", Lame, 1, 8, 64, 1},
      {"no codec", nullptr, 1, 8, 64, 1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(FittedCodecThreads(C.Codec, C.Runs, C.Processors, C.Max), C.Threads) << C.Name;
  EXPECT_GE(ProcessorsAvailable(), 1);
}

}  // namespace
