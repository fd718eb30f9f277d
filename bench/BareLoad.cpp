// pemmet-bench-bare: the floor of a start. Loads the four libraries a conversion of
// sound cannot do without (avutil, swresample, avcodec, avformat), each with every
// symbol bound at once as the converter's binding does, asks each its version, and ends.
#include <dlfcn.h>

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#define PEMMET_STR2(x) #x
#define PEMMET_STR(x) PEMMET_STR2(x)

int main() {
  const char* Names[] = {"libavutil.so." PEMMET_STR(LIBAVUTIL_VERSION_MAJOR),
                         "libswresample.so." PEMMET_STR(LIBSWRESAMPLE_VERSION_MAJOR),
                         "libavcodec.so." PEMMET_STR(LIBAVCODEC_VERSION_MAJOR),
                         "libavformat.so." PEMMET_STR(LIBAVFORMAT_VERSION_MAJOR)};
  const char* Versions[] = {"avutil_version", "swresample_version", "avcodec_version", "avformat_version"};
  unsigned Sum = 0;
  for (int I = 0; I < 4; ++I) {
    void* Handle = dlopen(Names[I], RTLD_NOW);
    if (!Handle) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    auto Version = reinterpret_cast<unsigned (*)()>(dlsym(Handle, Versions[I]));
    if (!Version) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    Sum += Version();
  }
  return Sum ? 0 : 1;
}
