// Converts one media file through Pemmet's converter component; the output's format
// follows its name's extension.   convert-file INPUT OUTPUT
#include <cstdio>
#include <future>
#include <string>

#include "RvAVConverter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  TRvAVConverter Converter;
  std::promise<bool> BatchEnd;
  bool Converted = false;
  Converter.OnTerminate = [&](int32_t AIndex, bool AFinished, bool AException, const std::string& AMessage) {
    if (AIndex >= 0) Converted = AFinished && !AException;  // the task's end
    else BatchEnd.set_value(Converted);                      // then the batch's
    if (!AMessage.empty()) std::fprintf(stderr, "%s\n", AMessage.c_str());
  };
  int32_t Task = -1;
  if (!Converter.LoadLibraries("", true) || (Task = Converter.AddTask(argv[1])) < 0 ||
      !Converter.SetTaskOutput(Task, argv[2])) {
    std::fprintf(stderr, "%s\n", Converter.LastErrorText().c_str());
    return 1;
  }
  Converter.StartConversion(1);  // on a worker thread; the events come from it
  return BatchEnd.get_future().get() ? 0 : 1;
}
